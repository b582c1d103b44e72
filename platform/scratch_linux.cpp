#include "platform/scratch.h"

#include "platform/imagewriter.h"

#include <QFile>

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <exception>
#include <sys/statvfs.h>
#include <unistd.h>

namespace platform {

std::intptr_t openscratch(const QString& dir)
{
    const QByteArray path = QFile::encodeName(dir);
    if (path.isEmpty())
        return -1;
    // Never linked where it can work; else named for a moment and unlinked
    // at once (vfat and the like refuse O_TMPFILE).
    int fd = ::open(path.constData(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd >= 0)
        return fd;
    QByteArray name = path + "/.kov-scratch-XXXXXX";
    fd = mkostemp(name.data(), O_CLOEXEC);
    if (fd < 0)
        return -1;
    if (::unlink(name.constData()) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

void closescratch(std::intptr_t scratch)
{
    if (scratch >= 0)
        ::close(int(scratch));
}

std::unique_ptr<IMAGEWRITER> scratchwriter(std::intptr_t scratch)
{
    if (scratch < 0)
        return nullptr;
    try {
        // Its failure is asked of it (failed()) by the one who reads back.
        return std::make_unique<IMAGEWRITER>(
            int(scratch), [](std::uint64_t, std::uint64_t) {}, [](int) {});
    } catch (const std::exception&) {  // no thread or memory: the spool keeps nothing
        return nullptr;
    }
}

bool sizescratch(std::intptr_t scratch, std::uint64_t bytes)
{
    struct stat st;
    if (scratch < 0 || ::fstat(int(scratch), &st) != 0)
        return false;
    return std::uint64_t(st.st_size) >= bytes || ::ftruncate(int(scratch), off_t(bytes)) == 0;
}

bool readscratch(std::intptr_t scratch, std::uint64_t at, unsigned char* bytes, std::uint64_t n)
{
    for (std::uint64_t done = 0; done < n;) {
        const ssize_t moved = ::pread(int(scratch), bytes + done, n - done, off_t(at + done));
        if (moved < 0 && errno == EINTR)
            continue;
        if (moved <= 0)
            return false;
        done += std::uint64_t(moved);
    }
    return true;
}

std::uint64_t freespace(const QString& dir)
{
    struct statvfs st;
    if (::statvfs(QFile::encodeName(dir).constData(), &st) != 0)
        return 0;
    return std::uint64_t(st.f_bavail) * std::uint64_t(st.f_frsize);
}

}  // namespace platform
