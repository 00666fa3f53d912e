// The inbox's directory: opening and repair, clean-up of its own leftovers, the state file,
// and the free-space question.

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <set>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include "core/dcc/DCCDownloads.h"
#include "core/platform/Crypto.h"
#include "core/platform/JSON.h"
#include "core/platform/JSONWriter.h"

namespace velkin::dcc {

namespace {

namespace bj = boost::json;
namespace json = platform::json;

constexpr std::string_view stateFileName = "downloads.json";
// The trailing dot keeps the state file itself from matching: "downloads.json" does not start with
// "downloads.json.". persist builds its temporary names from this prefix and suffix and
// isInboxLeftover recognises them by the same pair, so the two must change together.
constexpr std::string_view stateTemporaryPrefix = "downloads.json.";
constexpr std::string_view stateTemporarySuffix = ".tmp";
// Record times count from 2001-01-01T00:00:00Z.
constexpr double referenceDateOffset = 978'307'200;

APIError dccStorageError(std::string_view action, const std::filesystem::path& path, int code) {
    return APIError{500, std::string(action) + " " + path.string() + ": " + std::strerror(code) + ".",
                    platform::recurrenceOfSystemError(code)};
}
APIError metadataInvalid() { return APIError{500, "DCC download metadata is invalid."}; }

// Comparing with the lower-case form refuses an upper-case or mixed spelling that would still
// parse. Ids become file names, and those are matched letter by letter.
bool isLowerCaseUUID(std::string_view text) {
    auto uuid = platform::UUID::parse(text);
    return uuid && uuid->lowercase() == text;
}

double referenceSeconds(platform::WallTime time) {
    return std::chrono::duration<double>(time.time_since_epoch()).count() - referenceDateOffset;
}
// Inverse of referenceSeconds: 0 becomes 978,307,200 seconds after 1970, the start of 2001.
platform::WallTime fromReferenceSeconds(double seconds) {
    // Any number reads, but the clock counts only about 292 years either side of 1970: a time
    // beyond half that range is held at its edge, where it is still long past or long ahead
    // and a record's age can still be counted without overflowing.
    constexpr double limit = std::chrono::duration<double>(platform::WallTime::duration::max()).count() / 2;
    // The clamp comes before the cast because converting a floating-point value that the clock's
    // integer cannot hold is undefined.
    const double sinceEpoch = std::clamp(seconds + referenceDateOffset, -limit, limit);
    return platform::WallTime(
        std::chrono::duration_cast<platform::WallTime::duration>(std::chrono::duration<double>(sinceEpoch)));
}

// Closes the descriptor on every way out of a function. -1 means there is nothing to close, which
// is also how persist takes the descriptor back before closing it itself.
struct FileDescriptor {
    int fd = -1;
    ~FileDescriptor() {
        if (fd >= 0) ::close(fd);
    }
};

// lstat looks at the path itself, so a link counts as missing even when it points to a regular
// file.
bool regularFileExists(const std::filesystem::path& path) {
    struct stat info{};
    return ::lstat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

// Only names the inbox itself writes: "<lower-case uuid>.part", "<lower-case uuid>.bin"
// and the state writer's temporary files.
bool isInboxLeftover(const std::string& name, const std::set<std::string>& keptBins) {
    if (name.starts_with(stateTemporaryPrefix) && name.ends_with(stateTemporarySuffix)) return true;
    for (std::string_view suffix : {".part", ".bin"}) {
        if (!name.ends_with(suffix)) continue;
        auto stem = std::string_view(name).substr(0, name.size() - suffix.size());
        // A user's "notes.bin" ends here and stays. No name can end in both suffixes, so there is
        // no need to try the other one.
        if (!isLowerCaseUUID(stem)) return false;
        // A ".bin" is spared when a complete record claims it. A ".part" has no such exception, so
        // running the clean-up during a download would delete its partial file.
        return suffix == ".part" || !keptBins.contains(name);
    }
    return false;
}

Result<std::string> readStateFile(const std::filesystem::path& path) {
    FileDescriptor file{::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC)};
    if (file.fd < 0) return dccStorageError("Cannot read", path, errno);
    std::string text;
    char chunk[16'384];
    while (true) {
        auto got = ::read(file.fd, chunk, sizeof chunk);
        if (got < 0) {
            // A signal interrupted the call before any bytes arrived; the read is simply repeated.
            if (errno == EINTR) continue;
            return dccStorageError("Cannot read", path, errno);
        }
        if (got == 0) break;
        text.append(chunk, static_cast<std::size_t>(got));
        // Checked after every chunk, so an oversized file is given up at most 16,384 bytes past
        // the limit instead of being read whole. A file of exactly the limit passes.
        if (text.size() > DCCDownloads::maximumStateBytes)
            return APIError{500, "DCC download metadata is too large."};
    }
    return text;
}

}  // namespace

Result<std::optional<std::int64_t>> DCCDownloads::volumeCapacity(const std::filesystem::path& directory) {
    struct statvfs info{};
    if (::statvfs(directory.c_str(), &info) != 0)
        return dccStorageError("Cannot measure the free space of", directory, errno);
    // f_bavail counts the blocks open to unprivileged users, in units of f_frsize: 1,000 blocks of
    // 4,096 bytes give 4,096,000.
    return static_cast<std::int64_t>(info.f_bavail) * static_cast<std::int64_t>(info.f_frsize);
}

// Prepares the folder, then reads the state file. On any error, and when there is no state file
// yet, records stays as it was.
Status DCCDownloads::load() {
    // Parents are made as the system makes folders; the inbox's own folder is private even
    // when it existed before.
    std::error_code error;
    std::filesystem::create_directories(folder, error);
    if (error) return dccStorageError("Cannot create", folder, error.value());
    // The mode is changed through this descriptor, so it applies to the very folder that was
    // opened. O_NOFOLLOW makes the open fail if the last part of the path is a link.
    FileDescriptor directory{::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)};
    if (directory.fd < 0) return dccStorageError("Cannot open", folder, errno);
    if (::fchmod(directory.fd, 0700) != 0) return dccStorageError("Cannot secure", folder, errno);

    const auto statePath = folder / stateFileName;
    struct stat info{};
    // With lstat, a link whose target is gone is not mistaken for a missing state file. It goes on
    // to readStateFile, which refuses links, instead of passing as an empty inbox.
    if (::lstat(statePath.c_str(), &info) != 0) {
        if (errno == ENOENT) return {};
        return dccStorageError("Cannot read", statePath, errno);
    }
    auto text = TRY(readStateFile(statePath));
    // A lambda gathers the early returns, including those inside TRY, so that one check below can
    // mark each decoding failure as lasting. Read errors from above keep their own recurrence.
    auto decoded = [&text]() -> Result<std::vector<Record>> {
        auto parsed = json::parse(text);
        if (!parsed) return APIError{500, parsed.error().description};
        auto* array = parsed->if_array();
        if (!array) return json::decodeError(stateFileName, "is not an array of records");
        std::vector<Record> loaded;
        for (const auto& element : *array) {
            auto reader = TRY(json::Reader::of(element));
            auto* transferValue = reader.find("transfer");
            auto* offerValue = reader.find("offer");
            if (!transferValue || !offerValue) return json::decodeError("transfer", "or \"offer\" is missing");
            auto transfer = TRY(DCCTransfer::fromJSON(*transferValue));
            auto offer = TRY(DCCOffer::fromJSON(*offerValue));
            auto created = TRY(reader.number("created"));
            loaded.push_back(Record{std::move(transfer), std::move(offer), fromReferenceSeconds(created)});
        }
        if (loaded.size() > maximumRecords) return metadataInvalid();
        std::set<std::string> ids;
        for (const auto& record : loaded) {
            // insert reports false for a repeated id. Two records with one id would share the same
            // files on disk, and an id that is not lower case would give files that the clean-up
            // does not recognise.
            if (!ids.insert(record.transfer.id).second || !isLowerCaseUUID(record.transfer.id) ||
                !platform::UUID::parse(record.transfer.networkId))
                return metadataInvalid();
        }
        return loaded;
    }();
    // A state file that does not decode is met again by every retry of a start.
    if (!decoded) return std::move(decoded).error().lasting();
    records = std::move(*decoded);
    return {};
}

// Brings loaded records in line with what a new process finds. It changes only memory, so the
// result reaches the disk with the next persist.
void DCCDownloads::repair() {
    for (auto& record : records) {
        auto& transfer = record.transfer;
        // No connection outlives the process, so these states can only be left over from an
        // earlier run. Calling this while downloads are active would mark them failed too.
        if (transfer.status == DCCStatus::connecting || transfer.status == DCCStatus::receiving) {
            transfer.status = DCCStatus::failed;
            transfer.error = "The bouncer restarted before this download finished. Ask the sender to offer it again.";
        } else if (transfer.status == DCCStatus::complete && !regularFileExists(binPath(transfer.id))) {
            transfer.status = DCCStatus::failed;
            transfer.error = "The downloaded file is no longer available.";
        }
    }
}

// Needs the records loaded first: with an empty list, every "<uuid>.bin" looks unclaimed and is
// deleted. The files of failed records go as well.
void DCCDownloads::clean() const {
    std::set<std::string> keptBins;
    for (const auto& record : records)
        if (record.transfer.status == DCCStatus::complete) keptBins.insert(record.transfer.id + ".bin");
    // If the folder cannot be opened, the iterator starts at its end and nothing is removed.
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
        // Links and folders are never followed or deleted: the folder may hold a user's own files.
        std::error_code ignored;
        if (entry.symlink_status(ignored).type() != std::filesystem::file_type::regular) continue;
        if (isInboxLeftover(entry.path().filename().string(), keptBins)) std::filesystem::remove(entry.path(), ignored);
    }
}

// Writes the complete list each time: serialise, compare with the last saved text, write a
// temporary file, sync, close, rename. A failure before the rename leaves the previous state file
// in place.
Status DCCDownloads::persist() const {
    std::string text;
    json::Writer out(text);
    out.beginArray();
    for (const auto& record : records) {
        out.beginObject();
        out.key("transfer");
        record.transfer.write(out);
        out.key("offer");
        out.raw(json::serialize(record.offer.toJSON()));
        out.key("created");
        out.raw(json::serialize(bj::value(referenceSeconds(record.created))));
        out.endObject();
    }
    out.endArray();
    // An empty savedText equals no text, so the first call writes even an empty list.
    if (savedText == text) return {};
    // Forgotten until the rename succeeds, so after a failure the next call writes again even if
    // the text has not changed.
    savedText.reset();

    // Created private from the start and moved into place whole: a reader sees the old file
    // or the new one, never a half-written one.
    const auto temporary = folder / (std::string(stateTemporaryPrefix) +
                                     platform::UUID::random().lowercase() + std::string(stateTemporarySuffix));
    // O_EXCL refuses a name that already exists, so the text never lands in someone else's file.
    FileDescriptor file{::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600)};
    if (file.fd < 0) return dccStorageError("Cannot write", temporary, errno);
    // The code is passed by value, so errno is read before unlink can overwrite it.
    auto fail = [&](int code) {
        ::unlink(temporary.c_str());
        return dccStorageError("Cannot write", folder / stateFileName, code);
    };
    std::string_view rest = text;
    while (!rest.empty()) {
        auto written = ::write(file.fd, rest.data(), rest.size());
        if (written < 0) {
            if (errno == EINTR) continue;
            return fail(errno);
        }
        // write may take only part of the text: if 4,096 of 10,000 bytes went out, the next round
        // offers the remaining 5,904.
        rest.remove_prefix(static_cast<std::size_t>(written));
    }
    // A temporary inbox goes with the process: durability would only cost time.
    if (!ephemeral && ::fsync(file.fd) != 0) return fail(errno);
    // The descriptor is set to -1 first, so the destructor cannot close the same number again,
    // even when this close fails.
    if (::close(std::exchange(file.fd, -1)) != 0) return fail(errno);
    if (::rename(temporary.c_str(), (folder / stateFileName).c_str()) != 0) return fail(errno);
    savedText = std::move(text);
    return {};
}

// The suffixes here and in binPath must match those in isInboxLeftover, and clean builds its kept
// names with ".bin" too.
std::filesystem::path DCCDownloads::partPath(const std::string& transferId) const {
    return folder / (transferId + ".part");
}

std::filesystem::path DCCDownloads::binPath(const std::string& transferId) const {
    return folder / (transferId + ".bin");
}

}  // namespace velkin::dcc
