// A card host started as its own process for a test or a benchmark: the test
// driver on the card, a private prefix and run folder, a free port.
#pragma once

#include <sys/types.h>

#include <array>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "cardhost/client.h"

class CHostProcess {
public:
    CHostProcess() = default;
    // A host started from another build of the program.
    explicit CHostProcess(std::string program) : m_Program(std::move(program)) {}
    ~CHostProcess();
    CHostProcess(const CHostProcess&) = delete;
    CHostProcess& operator=(const CHostProcess&) = delete;

    // A step run on the host's new folder before the host first starts (files
    // put in its prefix).
    using Prepare = std::function<void(const std::string& dir)>;

    // Starts the host with `extraArgs` and waits until it says where clients
    // connect. Its folder is made in the temporary folder.
    bool Start(const std::vector<std::string>& extraArgs = {}, const Prepare& prepare = nullptr);
    // The same with the driver TiveoX in place of the test driver.
    bool StartDriver(const std::vector<std::string>& extraArgs, const Prepare& prepare = nullptr);
    // Stops the host and starts it again on the same folders and arguments,
    // `moreArgs` added to them.
    bool Restart(const std::vector<std::string>& moreArgs = {});
    // Sends SIGINT and returns the host's exit status (-1 when it did not exit normally).
    int Stop();

    const std::string& Dir() const { return m_Dir; }
    // The machine's C: drive.
    std::string DriveC() const { return m_Dir + "/prefix/drive_c"; }
    pid_t Pid() const { return m_Pid; }
    // The arguments that start a host on this one's folders.
    std::vector<std::string> Arguments() const;
    std::string RunDir() const { return m_Dir + "/run"; }
    uint16_t Port() const { return m_Port; }
    std::array<uint8_t, cardhost::kSecretBytes> Secret() const;
    // A client that has said Hello with the host's secret.
    bool Connect(cardhost::Client* client) const;
    // Runs cardctl against this host; returns its exit status and its standard output.
    int Cardctl(const std::string& arguments, std::string* output) const;
    // A line of the host's /proc status ("VmRSS", "Threads"), as a number.
    long Status(const char* key) const;
    // What the running host has written to its standard output and error
    // since it started (the driver's log lines among them).
    std::string Output() const;
    // Waits until the host's output holds `text`, at most `limit`; false
    // when it does not by then.
    bool WaitForOutput(const std::string& text, std::chrono::milliseconds limit) const;
    // Waits until the host has undone what `client` owned and freed its
    // place (its "disconnected" line); false when that does not come
    // within the watchdog's time.
    bool WaitForClientGone(uint32_t client) const;

private:
    bool Launch();
    void Keep(const char* text);

    std::string m_Program = CARDHOST_PROGRAM;
    std::string m_Dir;
    std::vector<std::string> m_ExtraArgs;
    bool m_bTestDriver = true;
    pid_t m_Pid = -1;
    uint16_t m_Port = 0;
    std::thread m_Reader;
    mutable std::mutex m_OutputLock;
    mutable std::condition_variable m_OutputGrew;
    std::string m_Output;
};
