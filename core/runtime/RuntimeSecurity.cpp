#include "core/runtime/RuntimeSecurity.h"

#include <array>
#include <cerrno>
#include <cstring>
#include <string_view>
#include <system_error>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/platform/Crypto.h"
#include "core/platform/Unicode.h"

namespace velkin::runtime {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t tokenBytes = 32;
constexpr std::array<std::string_view, 3> historyFiles = {"history.sqlite3", "history.sqlite3-wal",
                                                          "history.sqlite3-shm"};

struct Descriptor {
    int fd = -1;
    explicit Descriptor(int fd) : fd(fd) {}
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    ~Descriptor() {
        if (fd >= 0) ::close(fd);
    }
};

// A file-system failure passed on with the system's own wording.
APIError pathError(std::string_view action, const fs::path& path, int code) {
    return APIError{500, std::string(action) + " " + path.string() + ": " + std::strerror(code) + ".",
                    platform::recurrenceOfSystemError(code)};
}

// A refusal of what the directory holds: nothing but its owner changes that, so a retry meets
// it again.
APIError refusal(std::string sentence) { return APIError{500, std::move(sentence), Recurrence::lasting}; }

// A refusal that a system call's failure (errno `code`) caused.
APIError refusal(std::string sentence, int code) {
    return APIError{500, std::move(sentence), platform::recurrenceOfSystemError(code)};
}

fs::path standardized(const fs::path& directory) {
    std::error_code ignored;
    auto absolute = fs::absolute(directory, ignored);
    if (absolute.empty()) absolute = directory;
    auto normal = absolute.lexically_normal();
    if (!normal.has_filename() && normal.has_relative_path()) normal = normal.parent_path();
    return normal;
}

bool isOwnRegularFile(const struct stat& info) { return S_ISREG(info.st_mode) && info.st_uid == ::getuid(); }

Status createAndSecureDirectory(const fs::path& directory) {
    std::error_code error;
    // The 077 mask makes everything created here 0700.
    fs::create_directories(directory, error);
    if (error) return pathError("Cannot create", directory, error.value());
    struct stat info {};
    if (::lstat(directory.c_str(), &info) != 0) return pathError("Cannot read", directory, errno);
    if (!S_ISDIR(info.st_mode) || info.st_uid != ::getuid())
        return refusal("Data directory must be a real directory owned by the current user.");
    if (::chmod(directory.c_str(), 0700) != 0) return refusal("Cannot secure data directory permissions.", errno);
    return {};
}

// The token text when it decodes strictly to 32 bytes.
bool isValidToken(std::string_view text) {
    auto bytes = platform::base64Decode(text);
    return bytes && bytes->size() == tokenBytes;
}

Result<std::string> readExistingToken(const fs::path& path) {
    // Opened without following a final link, so the checked file is the read file.
    Descriptor file(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
    if (file.fd < 0) {
        if (errno == ELOOP) return refusal("Token must be a regular file owned by the current user.");
        return pathError("Cannot read", path, errno);
    }
    struct stat info {};
    if (::fstat(file.fd, &info) != 0) return pathError("Cannot read", path, errno);
    if (!isOwnRegularFile(info)) return refusal("Token must be a regular file owned by the current user.");
    std::string content;
    std::array<char, 4096> buffer;
    while (true) {
        auto count = ::read(file.fd, buffer.data(), buffer.size());
        if (count < 0 && errno == EINTR) continue;
        if (count < 0) return pathError("Cannot read", path, errno);
        if (count == 0) break;
        content.append(buffer.data(), static_cast<std::size_t>(count));
        // A token file is 45 bytes; anything far larger is not one.
        if (content.size() > 64 * 1024) break;
    }
    auto token = platform::unicode::trimWhitespace(content);
    if (!isValidToken(token)) return refusal("Existing token is invalid; refusing to replace it silently.");
    if (::fchmod(file.fd, 0600) != 0) return refusal("Cannot secure token file permissions.", errno);
    return token;
}

Status writeAll(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        auto written = ::write(fd, bytes.data(), bytes.size());
        if (written < 0 && errno == EINTR) continue;
        if (written < 0) {
            const int code = errno;
            return refusal(std::string("Cannot write the token: ") + std::strerror(code) + ".", code);
        }
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
    return {};
}

// Written beside the target and renamed over it, so a reader never sees half a token.
Result<std::string> createToken(const fs::path& directory, const fs::path& path) {
    auto token = platform::randomTokenBase64();
    std::string temporaryName = (directory / ".token-XXXXXX").string();
    int fd = ::mkostemp(temporaryName.data(), O_CLOEXEC);
    if (fd < 0) return pathError("Cannot write", path, errno);
    Descriptor file(fd);
    auto removeTemporary = [&] { ::unlink(temporaryName.c_str()); };
    if (auto status = writeAll(file.fd, token + "\n"); !status) {
        removeTemporary();
        return status.error();
    }
    if (::fchmod(file.fd, 0600) != 0) {
        const int code = errno;
        removeTemporary();
        return refusal("Cannot secure token file permissions.", code);
    }
    if (::fsync(file.fd) != 0 || ::rename(temporaryName.c_str(), path.c_str()) != 0) {
        int code = errno;
        removeTemporary();
        return pathError("Cannot write", path, code);
    }
    return token;
}

Result<std::string> loadOrCreateToken(const fs::path& directory) {
    auto path = directory / "token";
    struct stat followed {};
    if (::stat(path.c_str(), &followed) == 0) return readExistingToken(path);
    return createToken(directory, path);
}

// Only files that exist are tightened. Any link is refused, a dangling one too: the store
// would otherwise create its file wherever the link points.
Status secureHistoryFiles(const fs::path& directory) {
    for (auto name : historyFiles) {
        auto path = directory / name;
        struct stat info {};
        if (::lstat(path.c_str(), &info) != 0) {
            if (errno == ENOENT) continue;
            return pathError("Cannot read", path, errno);
        }
        if (!isOwnRegularFile(info))
            return refusal("History storage must use regular files owned by the current user.");
        Descriptor file(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
        if (file.fd < 0 || ::fchmod(file.fd, 0600) != 0)
            return refusal("Cannot secure history storage permissions.", errno);
    }
    return {};
}

}  // namespace

Result<RuntimeSecurity> RuntimeSecurity::open(const fs::path& directory) {
    ::umask(077);
    auto path = standardized(directory);
    TRY(createAndSecureDirectory(path));

    int lock = ::open((path / "bouncer.lock").c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (lock < 0) return refusal("Cannot open the bouncer process lock.", errno);
    if (::flock(lock, LOCK_EX | LOCK_NB) != 0) {
        ::close(lock);
        // Retried, it would fail while the other daemon runs, then take the directory over
        // unasked once it stops: the person decides which daemon keeps it.
        return APIError{409, "A bouncer already owns this data directory. Reuse it instead of starting another.",
                        Recurrence::lasting};
    }
    // From here on the guard owns the lock; any failure releases it on the way out.
    RuntimeSecurity security(path, lock);
    auto token = TRY(loadOrCreateToken(path));
    security.administratorToken = std::move(token);
    TRY(secureHistoryFiles(path));
    return security;
}

RuntimeSecurity::RuntimeSecurity(RuntimeSecurity&& other) noexcept
    : dataDirectory(std::move(other.dataDirectory)),
      administratorToken(std::move(other.administratorToken)),
      lockDescriptor(std::exchange(other.lockDescriptor, -1)) {}

RuntimeSecurity& RuntimeSecurity::operator=(RuntimeSecurity&& other) noexcept {
    if (this != &other) {
        release();
        dataDirectory = std::move(other.dataDirectory);
        administratorToken = std::move(other.administratorToken);
        lockDescriptor = std::exchange(other.lockDescriptor, -1);
    }
    return *this;
}

RuntimeSecurity::~RuntimeSecurity() { release(); }

void RuntimeSecurity::release() noexcept {
    if (lockDescriptor < 0) return;
    ::flock(lockDescriptor, LOCK_UN);
    ::close(lockDescriptor);
    lockDescriptor = -1;
}

}  // namespace velkin::runtime
