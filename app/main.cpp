#include "app/buildsettings.h"
#include "app/paths.h"
#include "app/tform1.h"
#include "app/tform2.h"

#include <QApplication>

int main(int argc, char *argv[])
{
    QApplication app(argc, argv);
    InitProgramFolderFromExecutable();
    SetCurrentBuildSettings(BuildSettings::load(g_path));
    TForm1 form1;
    TForm2 form2(&form1);
    form1.show();
    return app.exec();
}
