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

namespace {

// The system's own text for an error code, without its closing full stop.
QString windowsErrorText(DWORD code)
{
    wchar_t *buffer = nullptr;
    const DWORD length = ::FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM
                                              | FORMAT_MESSAGE_IGNORE_INSERTS,
                                          nullptr, code, 0, reinterpret_cast<LPWSTR>(&buffer), 0, nullptr);
    QString text = length ? QString::fromWCharArray(buffer, int(length)).trimmed() : QString();
    if (buffer) ::LocalFree(buffer);
    if (text.endsWith(u'.')) text.chop(1);
    return text.isEmpty() ? QStringLiteral("system error %1").arg(code) : text;
}

} // namespace

namespace {

// A disk file opened and locked whole (the range every appender and the
// sender take), both dropped when it goes.
class LockedFile {
public:
    LockedFile(const QString &fileName, DWORD access, DWORD share, DWORD disposition)
    {
        const QString native = QDir::toNativeSeparators(fileName);
        m_handle = ::CreateFileW(reinterpret_cast<const wchar_t *>(native.utf16()), access, share, nullptr,
                                 disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (m_handle == INVALID_HANDLE_VALUE) {
            m_why = windowsErrorText(::GetLastError());
            return;
        }
        // A pipe or a device (NUL, COM1) is no place for a record.
        if (::GetFileType(m_handle) != FILE_TYPE_DISK) {
            m_why = QStringLiteral("It is not a regular file.");
            return;
        }
        if (!::LockFileEx(m_handle, LOCKFILE_EXCLUSIVE_LOCK, 0, MAXDWORD, MAXDWORD, &m_whole)) {
            m_why = windowsErrorText(::GetLastError());
            return;
        }
        m_locked = true;
    }
    ~LockedFile()
    {
        if (m_locked) ::UnlockFileEx(m_handle, 0, MAXDWORD, MAXDWORD, &m_whole);
        if (m_handle != INVALID_HANDLE_VALUE) ::CloseHandle(m_handle);
    }
    LockedFile(const LockedFile &) = delete;
    LockedFile &operator=(const LockedFile &) = delete;

    bool locked() const { return m_locked; }
    const QString &why() const { return m_why; }
    HANDLE handle() const { return m_handle; }

private:
    HANDLE m_handle = INVALID_HANDLE_VALUE;
    OVERLAPPED m_whole{};
    bool m_locked = false;
    QString m_why;
};

} // namespace

bool AppendToFileLocked(const QString &fileName, const QByteArray &line, QString &why)
{
    auto failed = [&why](DWORD error) {
        why = windowsErrorText(error);
        return false;
    };
    // Read access for the last byte and the lock; append access so that every
    // write lands at the end. Other programs may keep reading and appending.
    const LockedFile locked(fileName, FILE_READ_DATA | FILE_APPEND_DATA | SYNCHRONIZE,
                            FILE_SHARE_READ | FILE_SHARE_WRITE, OPEN_ALWAYS);
    if (!locked.locked()) {
        why = locked.why();
        return false;
    }
    const HANDLE file = locked.handle();

    // Only now, under the lock, is the end of the file settled.
    LARGE_INTEGER size{};
    if (!::GetFileSizeEx(file, &size)) return failed(::GetLastError());
    QByteArray data = line;
    if (size.QuadPart > 0) {
        const quint64 offset = quint64(size.QuadPart) - 1;
        OVERLAPPED at{};
        at.Offset = DWORD(offset & 0xFFFFFFFFu);
        at.OffsetHigh = DWORD(offset >> 32);
        char last = 0;
        DWORD got = 0;
        if (!::ReadFile(file, &last, 1, &got, &at)) return failed(::GetLastError());
        if (got == 1 && last != '\n') data.prepend('\n');
    }

    // Offsets of all ones: at the end of the file, in one write.
    OVERLAPPED end{};
    end.Offset = 0xFFFFFFFFu;
    end.OffsetHigh = 0xFFFFFFFFu;
    DWORD written = 0;
    if (!::WriteFile(file, data.constData(), DWORD(data.size()), &written, &end)) return failed(::GetLastError());
    if (written != DWORD(data.size())) {
        why = QStringLiteral("Only %1 of %2 bytes could be written.").arg(written).arg(data.size());
        return false;
    }
    if (!::FlushFileBuffers(file)) return failed(::GetLastError());
    return true;
}

bool WithFileLocked(const QString &fileName, const std::function<void()> &action, QString &why)
{
    // The same range as the appenders lock, so that they wait for it.
    const LockedFile locked(fileName, FILE_READ_DATA | SYNCHRONIZE,
                            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, OPEN_EXISTING);
    if (!locked.locked()) {
        why = locked.why();
        return false;
    }
    action();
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
