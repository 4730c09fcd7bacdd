// The native card control tool on a test's card host, run from a Windows
// test through a shell script in a folder of the test's own. Wine neither
// waits for a Unix program nor passes its exit code back, so the script
// writes the code after the tool's output, and the log is read until it is
// there.
#pragma once

#include <windows.h>

#include "test_wait.h"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <string>

// The Windows spelling of a Unix path, through Wine's Z: drive.
inline std::string WindowsPath(const std::string& unixPath) {
    std::string path = "Z:" + unixPath;
    std::replace(path.begin(), path.end(), '/', '\\');
    return path;
}

class CCardTool {
public:
    // `tool` is the tool's Unix path, `runDir` the host's run folder and
    // `workDir` the test's folder for the script and its log; `name` tells
    // one script of the test from another.
    CCardTool(std::string tool, std::string runDir, std::string workDir, std::string name = "cardctl")
        : m_tool(std::move(tool)),
          m_runDir(std::move(runDir)),
          m_workDir(std::move(workDir)),
          m_name(std::move(name)) {}

    // Starts `body`, shell commands in which c runs the tool on the host
    // (its arguments after c's), `prelude` before them.
    bool Start(const std::string& body, const std::string& prelude = std::string()) {
        ::CreateDirectoryA(WindowsPath(m_workDir).c_str(), nullptr);
        const std::string script = m_workDir + "/" + m_name + ".sh";
        {
            std::ofstream file(WindowsPath(script), std::ios::binary | std::ios::trunc);
            file << "c() { '" << m_tool << "' --run-dir '" << m_runDir << "' \"$@\"; }\n"
                 << prelude << "{ " << body << "; } >'" << Log() << "' 2>&1\necho \"exit $?\" >>'" << Log() << "'\n";
        }
        ::DeleteFileA(WindowsPath(Log()).c_str());
        STARTUPINFOA startup{};
        startup.cb = sizeof startup;
        PROCESS_INFORMATION process{};
        std::string command = "/bin/sh " + script;
        if (!::CreateProcessA("Z:\\bin\\sh", command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup,
                              &process))
            return false;
        ::CloseHandle(process.hThread);
        ::CloseHandle(process.hProcess);
        return true;
    }
    // Whether the script ended; its output so far, with the exit code last.
    bool Ended(std::string* output) const {
        std::ifstream in(WindowsPath(Log()), std::ios::binary);
        output->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        const size_t last = output->rfind("exit ");
        return last != std::string::npos && (last == 0 || (*output)[last - 1] == '\n') && output->back() == '\n';
    }
    // Start, then a wait for the end: TRUE when the script exited 0.
    bool Run(const std::string& body, std::string* output, const std::string& prelude = std::string()) {
        if (!Start(body, prelude)) {
            *output = "the shell did not start";
            return false;
        }
        const bool ended = testwait::WaitUntil([&] { return Ended(output); });
        return ended && output->ends_with("exit 0\n");
    }

private:
    std::string Log() const { return m_workDir + "/" + m_name + ".out"; }

    std::string m_tool;
    std::string m_runDir;
    std::string m_workDir;
    std::string m_name;
};
