/*
 * Cuts a pairing invitation into frames, has the external qrencode draw each one as text, and
 * cycles the drawings on the terminal's alternate screen. One entry point drives it all: it finds
 * the tool, checks the expiry, makes and renders the frames, measures them against the window and
 * then animates. Each drawing comes from a child process fed and read through pipes under a time
 * and size limit. A guard object owns the signal dispositions for that whole stretch, and its
 * handler talks to the animation loop through one atomic flag.
 */
#include "core/runtime/BouncerPairingCode.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <optional>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "core/platform/Crypto.h"
#include "core/platform/Time.h"
#include "core/platform/Unicode.h"

extern char** environ;

namespace velkin::runtime {

namespace {

// Has to hold a whole cut frame as well. The longest header, for 16,384 bytes in 69 frames, is 95
// bytes with the elvane prefix, and 95 + 240 = 335.
constexpr std::size_t singleFrameLimit = 340;
constexpr std::size_t chunkBytes = 240;
// Limits for one qrencode run: output beyond this size, or a run longer than toolLimit, gets the
// tool killed.
constexpr std::size_t maximumDrawingBytes = 131'072;
constexpr auto frameInterval = std::chrono::milliseconds(650);
constexpr auto toolLimit = std::chrono::seconds(3);

// 502 stands for an invitation text that cannot be used, 500 for a drawing that could not be made
// or measured.
APIError invalidPairingCode() { return APIError{502, "The bouncer returned an invalid pairing code."}; }
APIError renderFailed() { return APIError{500, "Could not render a terminal pairing code."}; }

bool allowedInvitationByte(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == ':' || c == '/' ||
           c == '_' || c == '-';
}

// Text ending in a line feed gives one extra empty piece, which the height sum in show counts on.
// The pieces are views into the argument.
std::vector<std::string_view> lines(std::string_view text) {
    std::vector<std::string_view> pieces;
    std::size_t start = 0;
    for (;;) {
        auto end = text.find('\n', start);
        pieces.push_back(text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
        if (end == std::string_view::npos) return pieces;
        start = end + 1;
    }
}

// Counts visible characters, since the block characters of a drawing take several bytes each.
std::size_t widestLine(std::string_view drawing) {
    std::size_t width = 0;
    for (auto line : lines(drawing)) width = std::max(width, platform::unicode::graphemeCount(line));
    return width;
}

// Runs qrencode on one text; the drawing, or 500 when the tool fails, hangs or says too much.
Result<std::string> encode(const std::string& text, const std::filesystem::path& executable, std::optional<int> version) {
    // The margin of 4 modules on each side is what version() subtracts as 8.
    std::vector<std::string> arguments{executable.string(), "-t", "UTF8", "-l", "L", "-m", "4"};
    if (version) {
        // With --strict-version the tool fails when the text does not fit, where it would
        // otherwise pick a larger version and break the common size.
        arguments.insert(arguments.end(), {"-v", std::to_string(*version), "--strict-version"});
    }
    int input[2], output[2];
    // Close-on-exec keeps the parent's pipe ends out of the child. Holding a copy of input[1], the
    // child would never see the end of its own input.
    if (::pipe2(input, O_CLOEXEC) != 0) return renderFailed();
    if (::pipe2(output, O_CLOEXEC) != 0) {
        ::close(input[0]);
        ::close(input[1]);
        return renderFailed();
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The duplicates on descriptors 0 and 1 do not inherit close-on-exec, so they survive into the
    // tool.
    posix_spawn_file_actions_adddup2(&actions, input[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, output[1], STDOUT_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    // Points into `arguments`, which must stay unchanged until the spawn.
    std::vector<char*> argv;
    for (auto& argument : arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    // The child's two ends are closed next. While the parent held output[1], the read loop could
    // never reach end of file.
    posix_spawn_file_actions_destroy(&actions);
    ::close(input[0]);
    ::close(output[1]);
    if (spawned != 0) {
        ::close(input[1]);
        ::close(output[0]);
        return renderFailed();
    }
    // The text is small (a frame of at most 340 bytes), far below a pipe's buffer.
    auto written = ::write(input[1], text.data(), text.size());
    ::close(input[1]);

    // One deadline covers the whole run. The time left is worked out anew on each pass, so a tool
    // that trickles output cannot extend it.
    auto deadline = std::chrono::steady_clock::now() + toolLimit;
    std::string drawing;
    bool killed = false;
    char buffer[4096];
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        pollfd fd{output[0], POLLIN, 0};
        // A timeout and a failed poll end the same way, with the tool killed.
        if (left.count() <= 0 || ::poll(&fd, 1, static_cast<int>(left.count())) <= 0) {
            ::kill(pid, SIGKILL);
            killed = true;
            break;
        }
        auto count = ::read(output[0], buffer, sizeof buffer);
        if (count < 0 && errno == EINTR) continue;
        if (count <= 0) break;
        drawing.append(buffer, static_cast<std::size_t>(count));
        if (drawing.size() > maximumDrawingBytes) {
            ::kill(pid, SIGKILL);
            killed = true;
            break;
        }
    }
    ::close(output[0]);
    int status = 0;
    // Reached after a kill as well, so the child is reaped on every path and leaves no zombie.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // A drawing counts only if the tool took the whole text, exited by itself with 0 and printed
    // valid, non-empty UTF-8.
    if (killed || written != static_cast<ssize_t>(text.size()) || !WIFEXITED(status) || WEXITSTATUS(status) != 0 ||
        drawing.empty() || !platform::unicode::isValidUTF8(drawing))
        return renderFailed();
    return drawing;
}

std::optional<std::filesystem::path> findQREncode() {
    // Fixed paths, tried in order, without consulting PATH. The regular-file test is needed
    // because a directory can also pass X_OK.
    for (const char* candidate : {"/usr/bin/qrencode", "/opt/homebrew/bin/qrencode", "/usr/local/bin/qrencode"}) {
        if (::access(candidate, X_OK) == 0 && std::filesystem::is_regular_file(candidate)) return candidate;
    }
    return std::nullopt;
}

// Continues after partial writes and gives up quietly on an error, since the drawing is optional.
void writeStandardOutput(std::string_view bytes) {
    while (!bytes.empty()) {
        auto count = ::write(STDOUT_FILENO, bytes.data(), bytes.size());
        if (count < 0 && errno == EINTR) continue;
        if (count <= 0) return;
        bytes.remove_prefix(static_cast<std::size_t>(count));
    }
}

// The stop request of Ctrl+C or SIGTERM during the animation.
std::atomic<bool> pairingStopRequested{false};
// Only sets the flag, because little else is allowed in a signal handler; the animation loop polls
// it.
extern "C" void requestPairingStop(int) { pairingStopRequested.store(true); }

// Puts the signal dispositions back on every way out.
class PairingSignals {
public:
    // Ignored from the start so that writing to a qrencode that has already exited returns an
    // error instead of ending the process.
    PairingSignals() {
        struct sigaction ignore {};
        ignore.sa_handler = SIG_IGN;
        sigaction(SIGPIPE, &ignore, &previousPipe);
    }
    // Separate from the constructor so Ctrl+C keeps its previous effect while the frames are
    // rendered. The flag is cleared before the handlers go in, so an early request is not lost.
    void catchStops() {
        pairingStopRequested.store(false);
        struct sigaction stop {};
        stop.sa_handler = requestPairingStop;
        sigemptyset(&stop.sa_mask);
        sigaction(SIGINT, &stop, &previousInterrupt);
        sigaction(SIGTERM, &stop, &previousTerminate);
        catching = true;
    }
    ~PairingSignals() {
        // Without catchStops the saved interrupt and terminate actions are still blank, and
        // restoring them would overwrite the real ones.
        if (catching) {
            sigaction(SIGINT, &previousInterrupt, nullptr);
            sigaction(SIGTERM, &previousTerminate, nullptr);
        }
        sigaction(SIGPIPE, &previousPipe, nullptr);
    }

private:
    struct sigaction previousPipe {}, previousInterrupt {}, previousTerminate {};
    bool catching = false;
};

}  // namespace

Result<std::vector<std::string>> BouncerPairingFrames::make(std::string_view invitation) {
    std::string_view prefix = invitation.starts_with("elvane://pair/") ? "elvane://pair/"
                              : invitation.starts_with("irc://pair/")   ? "irc://pair/"
                                                                         : "";
    // An invitation whose body starts with "f/" would look like one of the frames built below, so
    // it is refused.
    if (prefix.empty() || invitation.empty() || invitation.size() > 16'384 ||
        !std::ranges::all_of(invitation, allowedInvitationByte) || invitation.substr(prefix.size()).starts_with("f/"))
        return invalidPairingCode();
    if (invitation.size() <= singleFrameLimit) return std::vector<std::string>{std::string(invitation)};
    // Taken over the whole invitation, so every frame of one set carries the same digest.
    auto digest = platform::hexLower(platform::sha256(invitation));
    // Rounds up: 500 bytes give 739 / 240 = 3 frames, with chunks of 240, 240 and 20 bytes.
    auto count = (invitation.size() + chunkBytes - 1) / chunkBytes;
    std::vector<std::string> frames;
    for (std::size_t i = 0; i < count; ++i) {
        frames.push_back(std::string(prefix) + "f/1/" + digest + "/" + std::to_string(i + 1) + "/" +
                         std::to_string(count) + "/" + std::to_string(invitation.size()) + "/" +
                         std::string(invitation.substr(i * chunkBytes, chunkBytes)));
    }
    return frames;
}

Result<int> BouncerPairingCode::version(std::string_view drawing) {
    auto width = widestLine(drawing);
    // The width is unsigned, so this test must come before the subtraction.
    if (width < 8) return renderFailed();
    auto modules = width - 8;
    // A code has 17 + 4 × version modules per side. A line of 29 characters leaves 21 modules,
    // version 1.
    if (modules < 21 || modules > 177 || (modules - 17) % 4 != 0) return renderFailed();
    return static_cast<int>((modules - 17) / 4);
}

Result<std::vector<std::string>> BouncerPairingCode::render(const std::vector<std::string>& frames,
                                                            const std::filesystem::path& executable) {
    std::vector<std::string> drawings;
    std::vector<int> versions;
    // First pass: the tool picks the smallest version for each frame, and the drawing's width
    // tells which one it was.
    for (const auto& frame : frames) {
        auto drawing = TRY(encode(frame, executable, std::nullopt));
        auto measured = TRY(version(drawing));
        drawings.push_back(std::move(drawing));
        versions.push_back(measured);
    }
    // Needs at least one frame, which make provides whenever it succeeds.
    int largest = *std::ranges::max_element(versions);
    for (std::size_t i = 0; i < frames.size(); ++i) {
        // Second pass: with versions 12, 12 and 5 only the third frame is drawn again, at 12.
        if (versions[i] == largest) continue;
        auto redrawn = TRY(encode(frames[i], executable, largest));
        drawings[i] = std::move(redrawn);
    }
    return drawings;
}

void BouncerPairingCode::show(const std::string& invitation, const std::string& expiresAt) {
    auto executable = findQREncode();
    if (!executable) return;
    PairingSignals signals;
    auto expiry = platform::parseMessageTime(expiresAt);
    // Only the form with fractional seconds, as the daemon sends it.
    if (!expiry || expiresAt.find('.') == std::string::npos || *expiry <= std::chrono::system_clock::now()) return;
    auto frames = BouncerPairingFrames::make(invitation);
    if (!frames) return;
    auto drawings = render(*frames, *executable);
    if (!drawings) return;

    std::size_t width = 0, height = 0;
    for (const auto& drawing : *drawings) {
        width = std::max(width, widestLine(drawing));
        // The 3 covers the title, the closing hint and the row where the cursor ends up.
        height = std::max(height, 3 + lines(drawing).size());
    }
    winsize size{};
    // When the size is unknown, as with output that is no terminal, the check is skipped and
    // drawing goes ahead.
    if (::ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col != 0 && size.ws_row != 0 &&
        (size.ws_col < width || size.ws_row < height)) {
        writeStandardOutput("\nFor the scanning code, enlarge your terminal to at least " + std::to_string(width) +
                            " columns × " + std::to_string(height) + " rows, then run pair again.\n");
        return;
    }

    signals.catchStops();
    // Switches to the alternate screen and hides the cursor. No return may be added between here
    // and the last write, which undoes both.
    writeStandardOutput("\x1b[?1049h\x1b[?25l");
    auto count = drawings->size();
    for (std::size_t i = 0; !pairingStopRequested.load();) {
        // Tested before each frame, so a code can stay up for about one frame interval past its
        // expiry.
        if (std::chrono::system_clock::now() >= *expiry) break;
        auto title = count == 1 ? std::string("Scan in Elvane")
                                : "Scan in Elvane — frame " + std::to_string(i + 1) + "/" + std::to_string(count);
        writeStandardOutput("\x1b[H\x1b[2J" + title + "\n" + (*drawings)[i] + "\nPress Ctrl+C after pairing.\n");
        // Sleeps in short steps so a stop request is noticed at once.
        auto wakeAt = std::chrono::steady_clock::now() + frameInterval;
        while (!pairingStopRequested.load() && std::chrono::steady_clock::now() < wakeAt)
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
        // Wraps to the first frame; a single frame is simply drawn again.
        i = (i + 1) % count;
    }
    writeStandardOutput("\x1b[?25h\x1b[?1049l");
}

}  // namespace velkin::runtime
