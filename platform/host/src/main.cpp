// The card host: the simulated machine with the card and its driver, served
// to user-mode clients over loopback TCP until SIGINT or SIGTERM.
#include <fcntl.h>
#include <malloc.h>
#include <unistd.h>

#include <cerrno>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "hostclock.h"
#include "machine.h"
#include "wdk/iomgr_sim.h"
#include "wdk/sim.h"
#include "server.h"
#include "settings.h"

#ifndef CARDHOST_DEFAULT_PREFIX
#error "the build names the default Wine prefix and run folder"
#endif

namespace {

// What the kernel layer found once the driver is gone: verifier findings,
// user mappings, pool still allocated (by tag), handles and timer-resolution
// requests left open. Prints each; returns how many there were.
size_t ReportFindings() {
    size_t count = 0;
    for (const wdk::iomgr::UserMapping& mapping : wdk::iomgr::UserMappings()) {
        std::printf("cardhost: finding: mapping %llu of client %u left, %llu bytes\n",
                    static_cast<unsigned long long>(mapping.mappingId), unsigned(mapping.client),
                    static_cast<unsigned long long>(mapping.length));
        ++count;
    }
    // The bus the card sat on goes too: what is left is the driver's.
    wdk::iomgr::Reset();
    for (const std::string& finding : wdk::VerifierFindings()) {
        std::printf("cardhost: finding: %s\n", finding.c_str());
        ++count;
    }
    for (const wdk::PoolLeak& leak : wdk::OutstandingPool()) {
        const char tag[5] = {char(leak.tag), char(leak.tag >> 8), char(leak.tag >> 16), char(leak.tag >> 24), 0};
        std::printf("cardhost: finding: pool '%s' %u blocks, %zu bytes still allocated\n", tag, unsigned(leak.blocks),
                    size_t(leak.bytes));
        ++count;
    }
    for (const std::string& handle : wdk::OpenHandles()) {
        std::printf("cardhost: finding: handle left open: %s\n", handle.c_str());
        ++count;
    }
    if (const ULONG requests = wdk::OutstandingTimerResolutionRequests(); requests != 0) {
        std::printf("cardhost: finding: %u timer-resolution requests left in force\n", unsigned(requests));
        ++count;
    }
    return count;
}

// The kernel's log goes to standard error: from here on that is `path`
// (appended), and the terminal keeps the host's own lines on standard output.
// A refusal that ends the host is also said on the terminal.
FILE* s_Terminal = stderr;

bool SendLogTo(const std::string& path, std::string* error) {
    const int log = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    const int terminal = log < 0 ? -1 : ::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 0);
    if (terminal < 0) {
        *error = std::strerror(errno);
        if (log >= 0)
            ::close(log);
        return false;
    }
    s_Terminal = ::fdopen(terminal, "w");
    ::dup2(log, STDERR_FILENO);
    ::close(log);
    std::printf("cardhost: the driver's log and the clients' connections go to %s\n", path.c_str());
    std::fflush(stdout);
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    // Signals are taken by sigwait below; every thread started later inherits the mask.
    // A shell starts a background program with SIGINT ignored, which would discard it.
    std::signal(SIGINT, SIG_DFL);
    std::signal(SIGTERM, SIG_DFL);
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    std::signal(SIGPIPE, SIG_IGN);
    // Each connection's thread allocates and frees in a per-thread heap of
    // the C library; with threads coming and going per client those heaps
    // fragment and the host grows by tens of bytes a connection. Two heaps
    // keep its memory flat over hundreds of thousands of clients.
    mallopt(M_ARENA_MAX, 2);

    if (argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
        std::fputs(cardhost::UsageText(), stdout);
        return 0;
    }
    cardhost::HostSettings settings;
    settings.prefix = CARDHOST_DEFAULT_PREFIX;
    settings.runDir = CARDHOST_DEFAULT_RUN_DIR;
    std::string error;
    if (!cardhost::ParseSettings(std::vector<std::string>(argv + 1, argv + argc), &settings, &error)) {
        std::fprintf(stderr, "cardhost: %s\n", error.c_str());
        return 2;
    }
    if (settings.check)
        return 0;

    // Before the machine starts: a second host must not touch the first one's
    // files or registry store.
    cardhost::CRunFolderLock runFolder;
    if (!runFolder.Acquire(settings.runDir, &error)) {
        std::fprintf(stderr, "cardhost: %s\n", error.c_str());
        return 1;
    }
    if (!settings.log.empty() && !SendLogTo(settings.log, &error)) {
        std::fprintf(stderr, "cardhost: --log %s: %s\n", settings.log.c_str(), error.c_str());
        return 2;
    }

    int exitCode = 0;
    {
        cardhost::CHostClock clock(settings.steppedClock);
        cardhost::CMachine machine(clock);
        cardhost::CServer server(clock);
        // Requests about the machine itself only with test hooks.
        if (settings.testHooks) {
            server.SetMachineHandler([&machine, &server](const cardhost::MachineRequest& request,
                                                         const std::vector<uint8_t>& input,
                                                         std::vector<uint8_t>* data) {
                // The programs' views of a removed card's memory stay mapped.
                server.KeepClientViews(request.op == uint32_t(cardhost::MachineOp::RemoveCard));
                const NTSTATUS status = machine.HandleMachineRequest(request, input, data);
                server.KeepClientViews(false);
                return status;
            });
        }
        server.SetDeviceLister([&machine] { return machine.DeviceNodes(); });
        server.SetUsbDevices(&machine.UsbDevices());
        const NTSTATUS status = machine.Start(settings);
        if (settings.describe && NT_SUCCESS(status)) {
            // What an installation records; no client is served.
            std::fputs(machine.Describe().c_str(), stdout);
            std::fflush(stdout);
        } else if (!NT_SUCCESS(status)) {
            std::fprintf(s_Terminal, "cardhost: the machine did not start (0x%08X)%s\n", unsigned(status),
                         settings.log.empty() ? "" : ("; the driver's log says why: " + settings.log).c_str());
            exitCode = 1;
        } else if (!server.Start(settings.runDir, settings.port, settings.maxClients)) {
            std::fprintf(s_Terminal, "cardhost: cannot serve clients from %s\n", settings.runDir.c_str());
            exitCode = 1;
        } else {
            std::printf("cardhost: %s on the card, C: drive %s/drive_c\n",
                        settings.testDriver ? "test driver" : "driver TiveoX", settings.prefix.c_str());
            std::printf("cardhost: clients connect to 127.0.0.1:%u (port file %s, secret file %s)\n", server.Port(),
                        server.PortPath().c_str(), server.SecretPath().c_str());
            std::printf("cardhost: press Ctrl-C to stop\n");
            std::fflush(stdout);
            int signal = 0;
            sigwait(&stopSignals, &signal);
            std::printf("cardhost: stopping\n");
            std::fflush(stdout);
            // The log shows which clients were still connected when the stop came.
            DbgPrint("[main] stopping on signal %d\n", signal);
        }
        server.Stop();
        machine.Stop();
        if (ReportFindings() != 0 && exitCode == 0) {
            exitCode = 3;
        }
    }
    return exitCode;
}
