#pragma once
// Makes writing into a folder fail, also for root, for the life of the object.

#include <QFile>
#include <QString>

#include <csignal>
#include <sys/resource.h>

class WriteBlock {
public:
    explicit WriteBlock(const QString &folder) : m_folder(folder)
    {
        QFile::setPermissions(m_folder, QFile::ReadOwner | QFile::ExeOwner);
        // Root ignores the folder's mode; a zero file-size limit makes every write fail all the same.
        getrlimit(RLIMIT_FSIZE, &m_old);
        rlimit none = m_old;
        none.rlim_cur = 0;
        setrlimit(RLIMIT_FSIZE, &none);
        m_oldHandler = std::signal(SIGXFSZ, SIG_IGN);
    }
    ~WriteBlock()
    {
        setrlimit(RLIMIT_FSIZE, &m_old);
        std::signal(SIGXFSZ, m_oldHandler);
        QFile::setPermissions(m_folder, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    }
    WriteBlock(const WriteBlock &) = delete;
    WriteBlock &operator=(const WriteBlock &) = delete;

private:
    QString m_folder;
    rlimit m_old{};
    void (*m_oldHandler)(int) = nullptr;
};
