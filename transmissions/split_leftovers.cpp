// SPDX-License-Identifier: GPL-3.0-or-later
#include "transmissions/split_leftovers.h"

#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iterator>
#include <sstream>
#include <vector>

#include "transmissions/transmission_file.h"

namespace {

constexpr int64_t kNanosecondsPerSecond = 1000000000;
// How far a process's start, counted from boot, and a file's time, from the
// wall clock, may drift apart: a clock set after boot, and the coarse ticks
// of the start. Wide, since too narrow would take a file from its writer.
constexpr int64_t kClockSlackNs = 5 * kNanosecondsPerSecond;
// Fields of /proc/PID/stat after the command's closing parenthesis.
constexpr size_t kStateField = 0;
constexpr size_t kStartTimeField = 19;

int64_t Nanoseconds(const timespec& t) { return int64_t{t.tv_sec} * kNanosecondsPerSecond + t.tv_nsec; }

std::string ReadWhole(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The name a command line's program was run by, without its folder.
std::string ProgramName(const std::string& cmdline) {
    const std::string first = cmdline.substr(0, cmdline.find('\0'));
    const size_t slash = first.rfind('/');
    return slash == std::string::npos ? first : first.substr(slash + 1);
}

bool SameFile(const std::string& a, const std::string& b) {
    struct stat sa {};
    struct stat sb {};
    return ::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev &&
        sa.st_ino == sb.st_ino;
}

}  // namespace

bool MayBeWriting(long pid, int64_t changedNs) {
    if (pid <= 0 || pid == static_cast<long>(::getpid())) return false;
    if (::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH) return false;
    const std::string proc = "/proc/" + std::to_string(pid);
    const std::string stat = ReadWhole(proc + "/stat");
    const size_t close = stat.rfind(')');
    if (close == std::string::npos) {
        // Gone since, or no /proc to ask.
        return !(::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH);
    }
    std::istringstream fields(stat.substr(close + 1));
    std::vector<std::string> field{std::istream_iterator<std::string>(fields), std::istream_iterator<std::string>()};
    if (field.size() > kStateField && field[kStateField] == "Z") return false;  // ended, not yet waited for
    if (field.size() > kStartTimeField) {
        // Its start in ticks from boot, on the wall clock as a file's times are.
        timespec boot{};
        timespec wall{};
        const long ticksPerSecond = ::sysconf(_SC_CLK_TCK);
        if (ticksPerSecond > 0 && ::clock_gettime(CLOCK_BOOTTIME, &boot) == 0 &&
            ::clock_gettime(CLOCK_REALTIME, &wall) == 0) {
            const int64_t startTicks = std::strtoll(field[kStartTimeField].c_str(), nullptr, 10);
            const int64_t startNs = Nanoseconds(wall) - Nanoseconds(boot) +
                startTicks / ticksPerSecond * kNanosecondsPerSecond +
                startTicks % ticksPerSecond * kNanosecondsPerSecond / ticksPerSecond;
            if (startNs > changedNs + kClockSlackNs) return false;  // its number is the writer's, reused
        }
    }
    const std::string cmdline = ReadWhole(proc + "/cmdline");
    if (cmdline.empty()) return true;
    return ProgramName(cmdline) == ProgramName(ReadWhole("/proc/self/cmdline")) ||
        SameFile(proc + "/exe", "/proc/self/exe");
}

std::vector<std::string> TakeAwayLeftTemporaries(const std::string& folder) {
    std::vector<std::string> said;
    DIR* dir = ::opendir(folder.c_str());
    if (dir == nullptr) return said;
    while (const dirent* entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        long writer = 0;
        std::string target;
        if (!ParseTemporaryName(name, &writer, &target) || !IsTransmissionFileName(target)) continue;
        const std::string path = folder + "/" + name;
        struct stat st {};
        if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
        if (MayBeWriting(writer, Nanoseconds(st.st_mtim))) continue;
        const std::string whose =
            "left unfinished by process " + std::to_string(writer) + ", which is no longer running";
        if (::unlink(path.c_str()) == 0)
            said.push_back("took away '" + path + "', " + whose);
        else
            said.push_back("can't take away '" + path + "', " + whose + ": " + std::strerror(errno));
    }
    ::closedir(dir);
    return said;
}
