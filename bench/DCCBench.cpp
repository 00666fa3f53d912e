// DCC downloads over loopback: download speed and CPU per MiB for a 256 MiB file, memory
// with two downloads at once, the longest event-loop stall while writing, and content
// chunks served per second. Prints figures; never fails on timing.

#include <sys/resource.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <boost/json.hpp>

#include "core/dcc/DCCDownloads.h"
#include "core/platform/JSON.h"
#include "core/platform/JSONWriter.h"
#include "core/platform/Loop.h"
#include "dcc/DCCTestPeer.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using velkin::dcc::DCCDownloads;
using velkin::testing::DCCTestPeer;

constexpr std::int64_t mebibyte = 1'048'576;

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

double processCPUSeconds() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// Covers only the calling thread, so a thread has to take both its start and its end reading
// itself.
double threadCPUSeconds() {
    timespec now{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return double(now.tv_sec) + double(now.tv_nsec) / 1e9;
}

// Reads the current resident size rather than the kernel's high-water mark, so it can fall again
// and a peak has to be sampled. The number follows the six characters of the label; stol skips the
// padding and stops before the unit.
long residentKiB() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
    return 0;
}

// Serves `size` bytes as fast as the socket takes them and reads the acknowledgements on a
// second thread; records the CPU both threads spent, which is not the bouncer's.
class BenchSender {
public:
    explicit BenchSender(std::int64_t size) : size(size) {
        // Started in the constructor body, when the peer and the counter the thread uses already
        // exist. The lambda keeps `this`, so the sender has to stay where it was built.
        thread = std::thread([this] {
            const double start = threadCPUSeconds();
            if (!peer.accept(10'000)) return;
            std::thread acks([this] {
                const double ackStart = threadCPUSeconds();
                // The acknowledged position is a 32-bit number: 256 MiB is 268,435,456 and fits,
                // while a size of 4 GiB or more would wrap.
                peer.acknowledgedUpTo(static_cast<std::uint32_t>(this->size));
                senderCPU += threadCPUSeconds() - ackStart;
            });
            std::string block(mebibyte, 'd');
            // The last block is cut to what is left. Both sizes used in main are whole mebibytes,
            // so there each block goes out full.
            for (std::int64_t sent = 0; sent < this->size; sent += mebibyte)
                if (!peer.send(std::string_view(block).substr(0, std::min(mebibyte, this->size - sent)))) break;
            // Joined before this thread adds its own total. Both threads add to the same atomic,
            // and neither figure contains the other.
            acks.join();
            senderCPU += threadCPUSeconds() - start;
        });
    }
    // Waits for the thread before the members it uses are destroyed; leaving a sender's scope
    // therefore waits until its accept has given up or its transfer has ended.
    ~BenchSender() { thread.join(); }
    int port() const { return peer.port(); }
    // Stays 0 until a thread finishes and adds its share, so a reading taken during the transfer
    // is too low.
    double cpu() const { return senderCPU.load(); }

private:
    std::int64_t size;
    DCCTestPeer peer;
    std::atomic<double> senderCPU = 0;
    std::thread thread;
};

// Searches the inbox's list anew at each call. An id that is not listed, such as one still empty,
// gives "gone".
std::string statusOf(const DCCDownloads& inbox, const std::string& id) {
    for (const auto& transfer : inbox.list().transfers)
        if (transfer.id == id) return transfer.status;
    return "gone";
}

// Makes the offer as a peer's SEND text (file name, address, port, size), then accepts it by the
// id the inbox gave. Both results have two levels, an error or an empty value, and either one ends
// the bench.
std::string offerAndAccept(DCCDownloads& inbox, std::int64_t size, int port) {
    auto transfer = inbox.receive("11111111-1111-4111-8111-111111111111", "bench",
                                  "SEND bench.bin 127.0.0.1 " + std::to_string(port) + " " + std::to_string(size));
    if (!transfer || !*transfer) {
        std::fprintf(stderr, "offer refused\n");
        std::exit(1);
    }
    const auto id = (*transfer)->id;
    if (auto accepted = inbox.action({id, "accept"}); !accepted || !*accepted) {
        std::fprintf(stderr, "offer refused\n");
        std::exit(1);
    }
    return id;
}

// A 1 ms heartbeat on the loop; the largest lateness while `counts` holds is the longest
// stall. The state-file saves at accept and completion are measured apart.
struct StallProbe {
    StallProbe(velkin::platform::Loop& loop, std::function<bool()> counts) : loop(loop), counts(std::move(counts)) {
        arm();
    }
    void arm() {
        // The due time is counted from now, not from the previous due time, so one stall is not
        // carried into the next beat. If a beat due at 1 ms runs at 6 ms, its lateness is 5 ms and
        // the next is due about 1 ms later.
        expected = Clock::now() + 1ms;
        task = loop.schedule(1ms, [this] {
            if (counts()) longest = std::max(longest, Clock::now() - expected);
            arm();
        });
    }
    velkin::platform::Loop& loop;
    std::function<bool()> counts;
    Clock::time_point expected;
    Clock::duration longest{};
    velkin::platform::TaskHandle task;
};

}  // namespace

int main() {
    // The process id in the name keeps benches running at the same time out of each other's
    // folders.
    const auto folder = std::filesystem::temp_directory_path() / ("velkin-dcc-bench-" + std::to_string(::getpid()));
    velkin::platform::Loop loop;
    int status = 0;
    auto opened = DCCDownloads::open(loop, folder, true);
    if (!opened) {
        std::fprintf(stderr, "%s\n", opened.error().description.c_str());
        return 1;
    }
    auto& inbox = **opened;

    // 1. One 256 MiB download: speed, CPU per MiB, longest stall of the loop.
    {
        const std::int64_t size = 256 * mebibyte;
        BenchSender sender(size);
        std::string id;
        // The probe is armed before the offer and holds `id` by reference. While that is empty the
        // status is "gone", so beats before the download do not count.
        StallProbe probe(loop, [&] { return statusOf(inbox, id) == "receiving"; });
        const double cpuBefore = processCPUSeconds();
        const auto start = Clock::now();
        id = offerAndAccept(inbox, size, sender.port());
        // Failure ends the wait as well as completion; the status printed below tells which it
        // was.
        loop.runUntil([&] { return statusOf(inbox, id) == "complete" || statusOf(inbox, id) == "failed"; }, 600s);
        const auto elapsed = Clock::now() - start;
        // Cancelled before `probe` goes out of scope, since its callback refers to it.
        probe.task.cancel();
        const double cpu = processCPUSeconds() - cpuBefore;
        std::this_thread::sleep_for(50ms);  // the sender's threads finish their accounting
        std::printf("256 MiB download: %s in %.2f s, %.0f MiB/s\n", statusOf(inbox, id).c_str(), seconds(elapsed),
                    256 / seconds(elapsed));
        // For example, 1.5 s for the process less 0.5 s for the sender is 1 s, or 3.91 ms for each
        // of the 256 MiB.
        std::printf("  bouncer CPU (loop and file threads): %.2f ms per MiB (process %.2f s, sender %.2f s)\n",
                    (cpu - sender.cpu()) * 1000 / 256, cpu, sender.cpu());
        std::printf("  longest event-loop stall while receiving: %.2f ms\n",
                    std::chrono::duration<double, std::milli>(probe.longest).count());
        std::vector<double> saves;
        for (int i = 0; i < 20; ++i) {
            const auto saveStart = Clock::now();
            (void)inbox.action({id, "accept"});  // a repeated accept still prunes, and so saves
            saves.push_back(std::chrono::duration<double, std::milli>(Clock::now() - saveStart).count());
        }
        std::ranges::sort(saves);
        // With 20 sorted samples, index 10 is the upper of the two middle values.
        std::printf("  state-file save on the loop (atomic write with fsync): p50 %.2f ms, max %.2f ms\n", saves[10],
                    saves.back());
        // 4. Content chunks served from that file.
        const int chunks = 2'000;
        const auto readStart = Clock::now();
        std::size_t bytes = 0;
        for (int i = 0; i < chunks; ++i) {
            // The remainder keeps the offset inside the file. At 128 KiB a chunk, 2,000 chunks
            // cover 250 MiB, so these reads do not wrap.
            auto offset = (std::int64_t(i) * velkin::dcc::DCCContent::maximumBytes) % size;
            auto chunk = inbox.content(id, offset);
            if (!chunk || !*chunk) return 1;
            // Writing the JSON is part of the timed work, so the rate covers reading, encoding and
            // serializing.
            bytes += velkin::platform::json::written(**chunk).size();
        }
        const auto readTime = Clock::now() - readStart;
        std::printf("content chunks (128 KiB, Base64 JSON): %.0f per second (%.1f MB of JSON)\n",
                    chunks / seconds(readTime), double(bytes) / 1e6);
        (void)inbox.action({id, "remove"});
    }

    // 2. Two downloads at once: resident memory stays flat.
    {
        const std::int64_t size = 128 * mebibyte;
        BenchSender first(size), second(size);
        // Taken before either sender allocates its 1 MiB block, which happens after its accept, so
        // the peak can include those blocks too.
        const long baseline = residentKiB();
        long peak = baseline;
        // The sampler runs on the same loop as the downloads, so a peak that comes and goes
        // between two of its turns is missed.
        auto sampler = loop.scheduleRepeating(5ms, 5ms, [&] { peak = std::max(peak, residentKiB()); });
        auto a = offerAndAccept(inbox, size, first.port());
        auto b = offerAndAccept(inbox, size, second.port());
        const auto start = Clock::now();
        loop.runUntil([&] { return inbox.runningDownloads() == 0; }, 600s);
        sampler.cancel();
        std::printf("two 128 MiB downloads at once: %s/%s in %.2f s; resident memory %ld KiB before, peak +%ld KiB\n",
                    statusOf(inbox, a).c_str(), statusOf(inbox, b).c_str(), seconds(Clock::now() - start), baseline,
                    peak - baseline);
    }
    // Closes the inbox before its folder is deleted; `inbox` refers to that object and must not be
    // used from here on.
    opened->reset();
    std::filesystem::remove_all(folder);
    return status;
}
