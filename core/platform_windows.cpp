#include "platform.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QSerialPort>
#include <QThread>
#include <QUuid>

#include <openssl/x509.h>

#include <io.h>
#include <windows.h>
#include <wincrypt.h>

#include <cstdio>
#include <cstdlib>

namespace Platform {

bool FolderIsWritable(const QString &folder)
{
    // The access rights say yes for Program Files, where virtualization or a
    // refusal awaits the real write: create a file to know.
    if (!QFileInfo(folder).isDir()) return false;
    QFile probe(QDir(folder).filePath(QStringLiteral(".calder-write-test-")
                                      + QUuid::createUuid().toString(QUuid::WithoutBraces)));
    if (!probe.open(QIODevice::WriteOnly | QIODevice::NewOnly)) return false;
    probe.close();
    probe.remove();
    return true;
}

QString UserSettingsFolderPath()
{
    const QString appData = qEnvironmentVariable("APPDATA");
    const QString base = appData.isEmpty() ? QDir::homePath() + QStringLiteral("/AppData/Roaming")
                                           : QDir::fromNativeSeparators(appData);
    return base + QStringLiteral("/Calder");
}

bool OpenRegularFile(QFile &file, const QString &fileName, QString &why)
{
    // Pipes and devices have no file attributes of their own: only a plain
    // file on disk is opened.
    const QFileInfo info(fileName);
    if (!info.exists()) {
        why = QStringLiteral("No such file.");
        return false;
    }
    if (!info.isFile() || fileName.startsWith(QStringLiteral("\\\\.\\"))) {
        why = QStringLiteral("It is not a regular file.");
        return false;
    }
    file.setFileName(fileName);
    if (!file.open(QIODevice::ReadOnly)) {
        why = file.errorString();
        return false;
    }
    return true;
}

bool AddSystemRootCertificates(x509_store_st *store)
{
    // OpenSSL knows no roots of its own here: take those of the system's store.
    HCERTSTORE system = CertOpenSystemStoreW(0, L"ROOT");
    if (!system) return false;
    int added = 0;
    PCCERT_CONTEXT context = nullptr;
    while ((context = CertEnumCertificatesInStore(system, context)) != nullptr) {
        const unsigned char *der = context->pbCertEncoded;
        X509 *cert = d2i_X509(nullptr, &der, long(context->cbCertEncoded));
        if (!cert) continue;
        if (X509_STORE_add_cert(store, cert) == 1) ++added;
        X509_free(cert);
    }
    CertCloseStore(system, 0);
    // An empty store is no error: roots may come from the configured file alone.
    (void)added;
    return true;
}

QString SerialPortAccessHint()
{
    return QStringLiteral("Close any other program that holds the port (a terminal, another copy of Calder), "
                          "then unplug and replug the module. The boot monitor's port needs no driver on "
                          "Windows 10 or later.");
}

QString UsbAccessHint()
{
    return QStringLiteral("the audio device's vendor interface needs the WinUSB driver: bind WinUSB to it "
                          "(with a driver installer), then replug the device.");
}

qint64 SerialDriverQueue(QSerialPort &port)
{
    DWORD errors = 0;
    COMSTAT status{};
    if (!::ClearCommError(port.handle(), &errors, &status)) return -1;  // not a serial handle
    return qint64(status.cbOutQue);
}

void FlushSerialDriver(QSerialPort &port)
{
    ::FlushFileBuffers(port.handle());
}

bool StderrIsTerminal()
{
    return ::_isatty(_fileno(stderr)) != 0;
}

void UseUtf8Console()
{
    // The console's own code page comes back when the program ends: the
    // console outlives the program.
    static const UINT previous = ::GetConsoleOutputCP();
    if (previous == 0 || previous == CP_UTF8) return; // no console, or already UTF-8
    if (::SetConsoleOutputCP(CP_UTF8)) std::atexit([] { ::SetConsoleOutputCP(previous); });
}

} // namespace Platform
