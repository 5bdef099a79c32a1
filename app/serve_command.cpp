// SPDX-License-Identifier: GPL-3.0-or-later
#include "app/serve_command.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <httplib.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>

#include "app/command_options.h"
#include "app/serve_audio.h"
#include "app/serve_catalog.h"
#include "transmissions/transmission_file.h"
#include "app/web_assets.h"
#include "platform/system.h"
#include "signal/index.h"
#include "transmissions/index_reader.h"

namespace {

constexpr int kExitOk = 0;
constexpr int kExitFailure = 1;
constexpr int kDefaultPort = 8080;
constexpr int kMaxPort = 65535;
// Workers answer requests; an event stream holds one for as long as it is
// open. Streams are capped well below the workers, so that however many
// pages follow the events, the list and the audio are still answered.
constexpr size_t kWorkerThreads = 48;
// With 48 workers, 32 open streams still leave 16 for lists, audio and logins.
constexpr int kMaxEventStreams = 32;
constexpr time_t kKeepAliveSeconds = 3;
constexpr time_t kReadTimeoutSeconds = 5;
// Only the login form has a body, and a token is short.
constexpr size_t kMaxBodyBytes = 4096;
constexpr size_t kMaxTokenBytes = 1024;
// The 257th login pushes out the oldest session, and that browser has to sign in again.
constexpr size_t kMaxSessions = 256;
constexpr size_t kSessionBytes = 32;
// A comment on an idle event stream keeps proxies from closing it.
constexpr auto kEventKeepAlive = std::chrono::seconds(15);
// How often an event stream looks whether its reader has gone.
constexpr auto kEventPoll = std::chrono::milliseconds(100);
// A page that was away for more events than this gets only the newest 1024 on reconnecting.
constexpr size_t kEventsKept = 1024;
constexpr long kDefaultLimit = 1000;
// The refusal text in ListTransmissions spells this bound out, so the two change together.
constexpr long kMaxLimit = 100000;
constexpr size_t kAudioPartBytes = 1 << 16;
constexpr size_t kMaxRanges = 8;
// A fifth of a second. It goes into tv_nsec as it is and so has to stay below 1000000000.
constexpr long kStopperPollNs = 200000000;
constexpr const char* kSessionCookie = "tessaly_session";

// What the command line sets. Port 0 asks the system for a free port, and an empty tokenFile means
// that no token is asked for.
struct Options {
    std::vector<std::string> folders;
    std::string address = "127.0.0.1";
    int port = kDefaultPort;
    std::string tokenFile;
};

// Splits at the last colon, since an IPv6 address has colons of its own: "[::1]:8080" gives "::1"
// and 8080. The outputs are written only once the whole text has been accepted.
bool ParseListen(const std::string& text, std::string* address, int* port) {
    const size_t colon = text.rfind(':');
    if (colon == std::string::npos || colon + 1 >= text.size()) return false;
    std::string host = text.substr(0, colon);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    const std::string digits = text.substr(colon + 1);
    // Five digits at most keep strtol far from overflow; 99999 gets past here and falls to the
    // kMaxPort check below. Signs and spaces are refused, which strtol alone would accept.
    if (digits.find_first_not_of("0123456789") != std::string::npos || digits.size() > 5) return false;
    const long value = std::strtol(digits.c_str(), nullptr, 10);
    if (value > kMaxPort) return false;
    in6_addr v6{};
    in_addr v4{};
    // Names other than localhost are refused, not looked up. An empty host, as in ":8080", fails
    // both conversions, so listening on every address has to be asked for in full.
    if (host != "localhost" && inet_pton(AF_INET, host.c_str(), &v4) != 1 &&
        inet_pton(AF_INET6, host.c_str(), &v6) != 1)
        return false;
    *address = host == "localhost" ? "127.0.0.1" : host;
    *port = static_cast<int>(value);
    return true;
}

std::string TakeListen(const char* value, Options* opt) {
    if (!ParseListen(value, &opt->address, &opt->port))
        return std::string("--listen needs ADDR:PORT with a numeric address, not '") + value + "'";
    return {};
}

std::string TakeTokenFile(const char* value, Options* opt) {
    opt->tokenFile = value;
    return {};
}

// Takes an argument that is not an option. The default folder is added only after parsing, so
// naming a folder replaces "." and does not add to it.
std::string TakeFolder(const std::string& arg, Options* opt) {
    opt->folders.push_back(arg);
    return {};
}

// One row holds both an option's help and the function that takes its value, so the parser and the
// usage text read the same table.
constexpr OptionRow<Options> kServeOptions[] = {
    {{"--listen", "ADDR:PORT", "127.0.0.1:8080",
      "where the page is; an address beyond this machine needs --token-file"},
     TakeListen},
    {{"--token-file", "FILE", "none, so loopback only",
      "every request needs the token in FILE (one line, readable by its owner only): as 'Authorization: Bearer "
      "TOKEN' or the page's login"},
     TakeTokenFile},
};

void PrintServeUsage(FILE* to) {
    constexpr auto kOptions = HelpOf(kServeOptions);
    // One row more than the options, for DIR, which is an argument without a name and so is not in
    // the table.
    std::array<OptionHelp, kOptions.size() + 1> help{};
    help[0] = {"DIR", nullptr, "the current one", "folders whose recordings are served"};
    std::copy(kOptions.begin(), kOptions.end(), help.begin() + 1);
    PrintOptionTable(to, "tessaly serve [DIR...] [options]", "", help);
}

// The folders must be there; an address beyond this machine needs a token.
std::string CheckServeOptions(Options* opt) {
    if (opt->folders.empty()) opt->folders.emplace_back(".");
    for (std::string& folder : opt->folders) {
        struct stat st {};
        // stat follows symbolic links, so a link to a folder is accepted. Trailing slashes are
        // then cut, "rec//" becoming "rec", while "/" itself is kept.
        if (::stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return "'" + folder + "' is not a folder";
        while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
    }
    if (!IsLoopbackAddress(opt->address) && opt->tokenFile.empty())
        return opt->address +
            " is reachable from other machines; give --token-file FILE, or listen on 127.0.0.1 and reach it "
            "through an SSH tunnel";
    return {};
}

// 0 when the options are taken, else the exit code (-1: help shown).
int ParseOptions(int argc, char** argv, Options* opt) {
    // Help is looked for before anything is parsed, so it is shown even beside a wrong option.
    // Index 2 skips the program's name and the subcommand.
    if (AsksForHelp(argc, argv, 2)) {
        PrintServeUsage(stdout);
        return -1;
    }
    std::string problem = ParseByTable<Options>(argc, argv, 2, kServeOptions, opt, TakeFolder);
    if (problem.empty()) problem = CheckServeOptions(opt);
    return problem.empty() ? 0 : PrintUsageError("serve", problem);
}

// The token: the file's first line. A file others may read gives the token
// away, and is refused as ssh refuses such a key.
std::string ReadToken(const std::string& path, std::string* token) {
    // O_NONBLOCK keeps the open from hanging on a named pipe without a writer; the pipe is then
    // refused below as not a regular file.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return "can't open the token file '" + path + "': " + std::strerror(errno);
    struct stat st {};
    // Asks the open descriptor, not the path, so the file that is checked is the very one that is
    // read.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return "the token file '" + path + "' is not a regular file";
    }
    // Any permission bit for group or others counts, not only reading: 0600 and 0400 pass, 0640
    // and 0601 do not.
    if ((st.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
        ::close(fd);
        return "the token file '" + path + "' can be read by others; make it its owner's only (chmod 600)";
    }
    // One byte more than a token may have, so that a line that is too long shows itself: 1024
    // characters and a newline pass, 1025 characters fill the buffer and are refused.
    std::string text(kMaxTokenBytes + 1, '\0');
    const ssize_t n = ::read(fd, text.data(), text.size());
    ::close(fd);
    // A failed read gives an empty text, which ends in the refusal of an empty token below.
    text.resize(n > 0 ? static_cast<size_t>(n) : 0);
    const size_t end = text.find_first_of("\r\n");
    if (end != std::string::npos) text.resize(end);
    if (text.size() > kMaxTokenBytes) return "the token in '" + path + "' is longer than 1024 bytes";
    // This refusal matters beyond the message: Access takes an empty token to mean that no token
    // is needed, so an empty file would open the server to everyone who can reach it.
    if (text.empty()) return "the token file '" + path + "' holds no token on its first line";
    *token = text;
    return {};
}

// Equal or not, in a time that does not tell how much of a guess was right.
bool SameSecret(const std::string& a, const std::string& b) {
    // Runs over the longer text with no early way out. The difference in length is noted
    // beforehand, because the zeros that stand in for missing characters would otherwise make
    // "abc" equal to "abc" followed by a NUL byte.
    const size_t n = std::max(a.size(), b.size());
    unsigned char diff = a.size() == b.size() ? 0 : 1;
    for (size_t i = 0; i < n; ++i) {
        const auto x = static_cast<unsigned char>(i < a.size() ? a[i] : 0);
        const auto y = static_cast<unsigned char>(i < b.size() ? b[i] : 0);
        diff = static_cast<unsigned char>(diff | (x ^ y));
    }
    return diff == 0;
}

// The token, and the sessions of the page's logins (a random id in a
// cookie, so that the token itself is never kept by the browser).
class Access {
public:
    explicit Access(std::string token) : token_(std::move(token)) {}
    // Without a token every request is allowed, and Gate checks the Host header instead.
    bool Open() const { return token_.empty(); }

    bool Allows(const httplib::Request& req) const {
        if (Open()) return true;
        const std::string auth = req.get_header_value("Authorization");
        // The scheme is matched exactly, capital and single space included; the token begins after
        // its 7 characters. A wrong token here does not end the check, as the cookie may still be
        // good.
        if (auth.rfind("Bearer ", 0) == 0 && SameSecret(auth.substr(7), token_)) return true;
        const std::string session = CookieValue(req.get_header_value("Cookie"));
        if (session.empty()) return false;
        // Workers answer requests at the same time, so sessions_ is used under the mutex. token_
        // is not changed after construction and needs no lock.
        std::lock_guard lock(mutex_);
        bool found = false;
        // SameSecret stands before `found`, so that || does not skip it: every session is
        // compared, even after a match.
        for (const std::string& s : sessions_) found = SameSecret(s, session) || found;
        return found;
    }

    bool CheckToken(const std::string& guess) const { return SameSecret(guess, token_); }

    // A new session's id; empty when no random bytes could be had.
    std::string NewSession() {
        unsigned char bytes[kSessionBytes];
        // A short count is treated like a failure, so no id is made from a partly filled buffer.
        // Login answers 500 to the empty id.
        if (getrandom(bytes, sizeof bytes, 0) != static_cast<ssize_t>(sizeof bytes)) return {};
        std::string id;
        static const char* kHex = "0123456789abcdef";
        // Two digits for each byte, high half first, so 32 bytes give 64 characters, none of which
        // needs escaping in a cookie.
        for (const unsigned char b : bytes) {
            id += kHex[b >> 4];
            id += kHex[b & 15];
        }
        std::lock_guard lock(mutex_);
        sessions_.push_back(id);
        // Sessions live only in this queue: they end when 256 newer ones have come or when the
        // program ends.
        if (sessions_.size() > kMaxSessions) sessions_.pop_front();
        return id;
    }

private:
    // Walks the header pair by pair. In "a=1; tessaly_session=ab12" the first pair ends at 3, the
    // separators are skipped to 5, the name matches there and the 4 characters up to the end are
    // returned. Without a match the result is empty.
    static std::string CookieValue(const std::string& header) {
        const std::string name = std::string(kSessionCookie) + "=";
        size_t at = 0;
        while (at < header.size()) {
            while (at < header.size() && (header[at] == ' ' || header[at] == ';')) ++at;
            const size_t end = std::min(header.find(';', at), header.size());
            // Compared only at the start of a pair, so a cookie whose name merely ends in this one
            // does not match.
            if (header.compare(at, name.size(), name) == 0)
                return header.substr(at + name.size(), end - at - name.size());
            at = end;
        }
        return {};
    }

    std::string token_;
    mutable std::mutex mutex_;
    std::deque<std::string> sessions_;
};

// The events told to every open stream: the last ones are kept so that a
// page that reconnects (Last-Event-ID) misses none.
class EventHub {
public:
    // Ids count up from 1 without gaps, in the order of publishing, so a single number tells how
    // far a reader has come.
    struct Event {
        uint64_t id = 0;
        std::string text;  // the whole event as sent
    };

    // Builds the event in the text form of server-sent events, where a blank line ends it. `data`
    // has to be a single line, since a line break in it would end the data field early.
    void Publish(const std::string& type, const std::string& data) {
        std::lock_guard lock(mutex_);
        Event e;
        e.id = ++last_;
        e.text = "id: " + std::to_string(e.id) + "\nevent: " + type + "\ndata: " + data + "\n\n";
        events_.push_back(std::move(e));
        if (events_.size() > kEventsKept) events_.pop_front();
        changed_.notify_all();
    }

    uint64_t Last() const {
        std::lock_guard lock(mutex_);
        return last_;
    }

    // Waits up to `wait` for events after `after`; appends them to *out and
    // moves `after` on. False once the server stops.
    bool Next(uint64_t* after, std::chrono::milliseconds wait, std::string* out) {
        std::unique_lock lock(mutex_);
        // The predicate is checked under the lock before the first wait, so an event published
        // between two calls is not missed. Running into the timeout is no error: the result is
        // true and *out stays as it was.
        changed_.wait_for(lock, wait, [&] { return stopping_ || last_ > *after; });
        if (stopping_) return false;
        // With *after at 5 and last_ at 8, events 6, 7 and 8 are appended and *after becomes 8.
        // Events already dropped from the queue are passed over silently.
        for (const Event& e : events_)
            if (e.id > *after) *out += e.text;
        *after = last_;
        return true;
    }

    // Wakes every waiting stream at once, and each Next from then on returns false. Calling it
    // again changes nothing, which RunServeCommand relies on.
    void Stop() {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        changed_.notify_all();
    }

    // Open streams, capped.
    bool Enter() {
        // Check and increment are one atomic step, so two requests cannot both take the last seat.
        // A failed exchange reloads `open`, and the cap is tested again. Each true needs exactly
        // one Leave.
        int open = streams_.load();
        do {
            if (open >= kMaxEventStreams) return false;
        } while (!streams_.compare_exchange_weak(open, open + 1));
        return true;
    }
    void Leave() { --streams_; }

private:
    // Guards events_, last_ and stopping_; streams_ is atomic and is counted without it.
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<Event> events_;
    uint64_t last_ = 0;
    bool stopping_ = false;
    std::atomic<int> streams_{0};
};

// For a family other than IPv4 and IPv6 the text is empty and *port is left alone, so the caller's
// -1 stands and matches no request.
std::string SockAddress(const sockaddr_storage& a, int* port) {
    char text[INET6_ADDRSTRLEN] = "";
    if (a.ss_family == AF_INET) {
        const auto* v4 = reinterpret_cast<const sockaddr_in*>(&a);
        inet_ntop(AF_INET, &v4->sin_addr, text, sizeof text);
        *port = ntohs(v4->sin_port);
    } else if (a.ss_family == AF_INET6) {
        const auto* v6 = reinterpret_cast<const sockaddr_in6*>(&a);
        inet_ntop(AF_INET6, &v6->sin6_addr, text, sizeof text);
        *port = ntohs(v6->sin6_port);
    }
    return text;
}

// The socket a request came in on. The HTTP library does not hand it out;
// an event stream needs it to see at once that its reader went away
// (writing into a closed connection fails only a write or two later, and a
// quiet stream writes every 15 s). -1 when it cannot be found.
int RequestSocket(const httplib::Request& req) {
    // Goes through this process's own descriptors and picks the connected socket whose local port,
    // peer port and peer address are those of the request.
    DIR* dir = ::opendir("/proc/self/fd");
    if (dir == nullptr) return -1;
    int found = -1;
    while (const dirent* e = ::readdir(dir)) {
        char* end = nullptr;
        const long fd = std::strtol(e->d_name, &end, 10);
        // Skips "." and "..", which are not numbers.
        if (end == e->d_name || *end != '\0') continue;
        struct stat st {};
        if (::fstat(static_cast<int>(fd), &st) != 0 || !S_ISSOCK(st.st_mode)) continue;
        sockaddr_storage local{}, peer{};
        socklen_t localSize = sizeof local, peerSize = sizeof peer;
        // A listening socket has no peer, so getpeername fails on it and it is passed over,
        // although its local port would match.
        if (::getsockname(static_cast<int>(fd), reinterpret_cast<sockaddr*>(&local), &localSize) != 0 ||
            ::getpeername(static_cast<int>(fd), reinterpret_cast<sockaddr*>(&peer), &peerSize) != 0)
            continue;
        int localPort = -1, peerPort = -1;
        SockAddress(local, &localPort);
        const std::string peerAddress = SockAddress(peer, &peerPort);
        if (localPort == req.local_port && peerPort == req.remote_port && peerAddress == req.remote_addr) {
            found = static_cast<int>(fd);
            break;
        }
    }
    ::closedir(dir);
    return found;
}

bool PeerGone(int fd) {
    // An unknown socket counts as still there: the stream then ends only when a write fails.
    if (fd < 0) return false;
    // POLLRDHUP reports that the other side has closed its sending half; hang-up and error are
    // reported without being asked for. The timeout of 0 makes this a look, not a wait.
    pollfd p{fd, POLLRDHUP, 0};
    return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

void SendError(httplib::Response& res, int status, const std::string& message) {
    std::string body = "{\"error\":";
    AppendJsonString(body, message);
    body += "}\n";
    res.status = status;
    res.set_header("Cache-Control", "no-store");
    res.set_content(body, "application/json");
}

// A query number; false when present and not one in [low, high].
bool QueryNumber(const httplib::Request& req, const char* name, double low, double high, double* value) {
    // A missing parameter leaves *value as it was, so the caller sets its default beforehand.
    if (!req.has_param(name)) return true;
    const std::string text = req.get_param_value(name);
    char* end = nullptr;
    const double v = std::strtod(text.c_str(), &end);
    // The range test is written as a negated "within", so that "nan", which strtod accepts and
    // which compares false with everything, is refused. Trailing characters, as in "12x", are
    // refused too.
    if (text.empty() || *end != '\0' || !(v >= low && v <= high)) return false;
    *value = v;
    return true;
}

bool QueryTime(const httplib::Request& req, const char* name, double* epochSeconds) {
    if (!req.has_param(name)) return true;
    return ParseIsoTime(req.get_param_value(name), epochSeconds);
}

// FNV-1a of the text, in hex: the same in every run, so that a browser's
// cached audio stays valid across restarts of the server.
std::string Fingerprint(const std::string& text) {
    uint64_t hash = 0xcbf29ce484222325ULL;
    for (const char c : text) {
        // Without the cast, a byte from 0x80 up could be sign-extended where char is signed and
        // change the upper bits of the hash as well.
        hash ^= static_cast<unsigned char>(c);
        hash *= 0x100000001b3ULL;
    }
    // 16 digits, padded with zeros, and the closing NUL.
    char hex[17];
    std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(hash));
    return hex;
}

// The HTTP library takes a range that begins past the end as a length that
// wraps around; such a range, an empty suffix, or more ranges than a player
// asks for (each is sent in full, however they overlap) are refused here.
bool SatisfiableRanges(const httplib::Ranges& ranges, uint64_t total) {
    // No ranges at all passes: the request then wants the whole audio.
    if (ranges.size() > kMaxRanges) return false;
    for (const auto& [first, last] : ranges) {
        // With a total of 1000, "999-" and "-500" pass, while "1000-", "-0" and "200-100" are
        // refused. An end beyond the total, as in "900-5000", is let through.
        if (first < 0) {
            if (last <= 0) return false;  // "-N": the last N bytes
        } else if (static_cast<uint64_t>(first) >= total || (last >= 0 && last < first)) {
            return false;
        }
    }
    return true;
}

// Has no script or style of its own, since the Content-Security-Policy set in Route would block
// them inline. The field's name is the one Login looks up.
const char* kLoginPage = R"(<!doctype html>
<html lang="en"><head><meta charset="utf-8"><meta name="viewport" content="width=device-width, initial-scale=1">
<title>Tessaly: sign in</title>
</head>
<body><form method="post" action="/login"><label for="token">Token for this recorder's page</label>
<input id="token" name="token" type="password" autocomplete="current-password" autofocus required>
<button type="submit">Open</button></form></body></html>
)";

// Joins the catalog, the access check and the event hub behind HTTP routes. A request passes Gate
// first and then reaches its handler, which reads the recordings through Catalog::Visit. Changes
// come the other way: the catalog's listener publishes them to the hub, and the open streams pick
// them up there. Route has to run before the server listens.
class Server {
public:
    Server(const Options& opt, std::string token, const std::string& scratch)
        : catalog_(opt.folders), access_(std::move(token)), scratch_(scratch), listenAddress_(opt.address) {}

    httplib::Server& Http() { return http_; }
    Catalog& Recordings() { return catalog_; }
    EventHub& Events() { return hub_; }

    void Route() {
        // The library takes ownership of the pool.
        http_.new_task_queue = [] { return new httplib::ThreadPool(kWorkerThreads); };
        http_.set_keep_alive_timeout(kKeepAliveSeconds);
        http_.set_read_timeout(kReadTimeoutSeconds);
        http_.set_payload_max_length(kMaxBodyBytes);
        // The policy admits only what this server itself delivers, besides data: images. Scripts
        // and styles of the page therefore have to be served assets, not inline text.
        http_.set_default_headers(
            {{"X-Content-Type-Options", "nosniff"},
             {"X-Frame-Options", "DENY"},
             {"Referrer-Policy", "no-referrer"},
             {"Content-Security-Policy", "default-src 'self'; img-src 'self' data:; frame-ancestors 'none'"}});
        // Runs before the routes are matched, so the page's assets and the audio are held to the
        // same check as the API.
        http_.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
            return Gate(req, res) ? httplib::Server::HandlerResponse::Unhandled
                                  : httplib::Server::HandlerResponse::Handled;
        });
        // Fills in answers that have no body yet, such as an unknown path; the messages of
        // SendError and the login page are left as they are.
        http_.set_error_handler([](const httplib::Request&, httplib::Response& res) {
            if (res.body.empty()) SendError(res, res.status, res.status == 404 ? "not found" : "refused");
        });
        http_.set_exception_handler([](const httplib::Request&, httplib::Response& res, const std::exception_ptr&) {
            SendError(res, 500, "internal error");
        });
        for (size_t k = 0; k < kWebAssetCount; ++k) {
            const WebAsset& asset = kWebAssets[k];
            // The reference is bound to the element of kWebAssets, not to the loop's local name,
            // so it still holds when the handler runs long after the loop.
            http_.Get(asset.path, [&asset](const httplib::Request&, httplib::Response& res) {
                res.set_header("Cache-Control", "no-cache");
                res.set_content(reinterpret_cast<const char*>(asset.data), asset.size, asset.type);
            });
        }
        http_.Post("/login", [this](const httplib::Request& req, httplib::Response& res) { Login(req, res); });
        http_.Get("/api/recordings", [this](const httplib::Request&, httplib::Response& res) { ListRecordings(res); });
        http_.Get("/api/transmissions",
                  [this](const httplib::Request& req, httplib::Response& res) { ListTransmissions(req, res); });
        http_.Get("/api/events", [this](const httplib::Request& req, httplib::Response& res) { Follow(req, res); });
        // The groups are the served folder's index, the transmission's number and the recording's
        // relative path, which may contain slashes. At most 9 and 12 digits keep std::stoul in
        // Audio within a 64-bit range.
        http_.Get(R"(/audio/(\d{1,9})/(\d{1,12})/(.+))",
                  [this](const httplib::Request& req, httplib::Response& res) { Audio(req, res); });
    }

private:
    // True when the request may go on; else the answer is set.
    bool Gate(const httplib::Request& req, httplib::Response& res) {
        // Without a token, only this machine's own names are answered: a web
        // site whose name is made to lead to 127.0.0.1 (DNS rebinding) must
        // not read the recordings through a visitor's browser.
        if (access_.Open() && !KnownHost(req.get_header_value("Host"))) {
            SendError(res, 403, "this server answers to its own address only (127.0.0.1 or localhost)");
            return false;
        }
        if (access_.Allows(req)) return true;
        // The one request let through without a token when one is set, as there would be no way to
        // sign in otherwise.
        if (req.method == "POST" && req.path == "/login") return true;
        res.status = 401;
        res.set_header("Cache-Control", "no-store");
        // A browser that opens the page gets the form to sign in; other paths answer in JSON,
        // which suits the page's own requests and scripts.
        if (req.path == "/") {
            res.set_content(kLoginPage, "text/html; charset=utf-8");
        } else {
            res.set_header("WWW-Authenticate", "Bearer realm=\"tessaly\"");
            SendError(res, 401, "a token is needed: 'Authorization: Bearer TOKEN', or sign in on the page");
        }
        return false;
    }

    // Takes the port and brackets off before comparing: "localhost:8080" gives "localhost" and
    // "[::1]:8080" gives "::1". A request without a Host header gives an empty name, which matches
    // nothing and is refused.
    bool KnownHost(const std::string& header) const {
        std::string host = header;
        if (!host.empty() && host.front() == '[') {
            host = host.substr(1, host.find(']') - 1);
        } else if (const size_t colon = host.rfind(':'); colon != std::string::npos) {
            host.resize(colon);
        }
        return host == "localhost" || host == listenAddress_ || IsLoopbackAddress(host);
    }

    void Login(const httplib::Request& req, httplib::Response& res) {
        // Without a token there is nothing to check, and an empty guess would even equal the empty
        // token.
        if (access_.Open()) {
            res.set_redirect("/", 303);
            return;
        }
        httplib::Params form;
        httplib::detail::parse_query_text(req.body, form);
        const auto it = form.find("token");
        if (it == form.end() || !access_.CheckToken(it->second)) {
            res.status = 401;
            res.set_content(kLoginPage, "text/html; charset=utf-8");
            return;
        }
        const std::string session = access_.NewSession();
        if (session.empty()) {
            SendError(res, 500, "no random bytes for a session");
            return;
        }
        // HttpOnly keeps the id from the page's scripts, and SameSite=Strict keeps the browser
        // from sending it with requests that other sites start. With no lifetime given, the cookie
        // lasts for the browser's session.
        res.set_header("Set-Cookie",
                       std::string(kSessionCookie) + "=" + session + "; Path=/; HttpOnly; SameSite=Strict");
        // 303 makes the browser fetch the page with GET, so reloading it does not send the token
        // again.
        res.set_redirect("/", 303);
    }

    void ListRecordings(httplib::Response& res) {
        std::string body = "[";
        catalog_.Visit([&](const std::map<std::string, ServedRecording>& recordings) {
            bool first = true;
            for (const auto& [key, r] : recordings) {
                if (!first) body += ",";
                first = false;
                body += Catalog::Summary(r);
            }
        });
        body += "]\n";
        res.set_header("Cache-Control", "no-store");
        res.set_content(body, "application/json");
    }

    void ListTransmissions(const httplib::Request& req, httplib::Response& res) {
        // Used for parameters that are not given: the times reach far beyond any recording on
        // either side, so they leave nothing out.
        double since = -1e18, until = 1e18, minDuration = 0, limit = kDefaultLimit;
        if (!QueryTime(req, "since", &since) || !QueryTime(req, "until", &until))
            return SendError(res, 400, "since and until take ISO 8601 times, such as 2026-03-04T05:06:07");
        if (!QueryNumber(req, "min_duration", 0, 1e9, &minDuration))
            return SendError(res, 400, "min_duration takes a number of seconds");
        // Whole numbers are told by a round trip through long: 2.5 becomes 2 and differs. The
        // conversion runs only after QueryNumber has limited the value to between 1 and 100000, so
        // it cannot overflow.
        if (!QueryNumber(req, "limit", 1, kMaxLimit, &limit) || limit != static_cast<double>(static_cast<long>(limit)))
            return SendError(res, 400, "limit takes a whole number from 1 to 100000");
        // Points into the catalog's map, which may change once Visit returns. Sorting and writing
        // the answer therefore happen inside the visit.
        struct Hit {
            int64_t startEpochMs;
            const ServedRecording* recording;
            size_t number;
        };
        std::string body = "[";
        catalog_.Visit([&](const std::map<std::string, ServedRecording>& recordings) {
            std::vector<Hit> hits;
            for (const auto& [key, r] : recordings) {
                for (size_t k = 0; k < r.transmissions.size(); ++k) {
                    const ServedTransmission& t = r.transmissions[k];
                    const double start = static_cast<double>(t.startEpochMs) / 1000.0;
                    // Lengths are compared as listed, to the millisecond.
                    const double listed = std::round(t.durationSeconds * 1000.0) / 1000.0;
                    // Both times are compared with the start alone: a transmission that begins
                    // before `since` is left out even when it runs past it. Because of the
                    // rounding, one of 0.9996 s is listed as 1.000 and passes min_duration=1.
                    if (start < since || start > until || listed < minDuration) continue;
                    hits.push_back({t.startEpochMs, &r, k});
                }
            }
            // Newest first; one second's transmissions of a recording in
            // reverse file order as well.
            std::stable_sort(hits.begin(), hits.end(), [](const Hit& a, const Hit& b) {
                if (a.startEpochMs != b.startEpochMs) return a.startEpochMs > b.startEpochMs;
                if (a.recording != b.recording) return a.recording->relative > b.recording->relative;
                return a.number > b.number;
            });
            // Cut only after sorting, so the limit keeps the newest.
            if (hits.size() > static_cast<size_t>(limit)) hits.resize(static_cast<size_t>(limit));
            for (size_t i = 0; i < hits.size(); ++i) {
                if (i > 0) body += ",\n";
                body += Catalog::ListedObject(*hits[i].recording, hits[i].number);
            }
        });
        body += "]\n";
        res.set_header("Cache-Control", "no-store");
        res.set_content(body, "application/json");
    }

    void Follow(const httplib::Request& req, httplib::Response& res) {
        if (!hub_.Enter()) {
            res.set_header("Retry-After", "5");
            return SendError(res, 503, "too many event streams open; try again shortly");
        }
        // Leaves the count when the response (and with it the provider) goes.
        auto seat = std::shared_ptr<EventHub>(&hub_, [](EventHub* hub) { hub->Leave(); });
        // A new stream begins with what happens from now on; the page gets the present state from
        // the lists.
        uint64_t after = hub_.Last();
        if (req.has_header("Last-Event-ID")) {
            const std::string text = req.get_header_value("Last-Event-ID");
            char* end = nullptr;
            const unsigned long long id = std::strtoull(text.c_str(), &end, 10);
            // With the last event at 40, "37" replays 38 to 40. An id above the last one, such as
            // 90 from before a restart, when counting began again at 1, is ignored, as the stream
            // would otherwise stay silent until the count had passed it.
            if (!text.empty() && *end == '\0' && id <= after) after = id;
        }
        const int socket = RequestSocket(req);
        // The provider below runs after this method has returned, so what it needs is captured by
        // value or held by shared pointers.
        auto lastWrite = std::make_shared<std::chrono::steady_clock::time_point>(std::chrono::steady_clock::now());
        auto started = std::make_shared<bool>(false);
        res.set_header("Cache-Control", "no-store");
        // Asks nginx, when it stands in front, to pass events on at once and not collect them.
        res.set_header("X-Accel-Buffering", "no");
        // The library calls the provider again and again until it returns false. Each call is one
        // short round: wait up to kEventPoll for events, write what there is, then look whether
        // the reader is still there.
        res.set_chunked_content_provider(
            "text/event-stream",
            [this, seat, after, socket, lastWrite, started](size_t, httplib::DataSink& sink) mutable {
                std::string out;
                if (!*started) {
                    *started = true;
                    // Sent in the first round even without events, so that the reader gets
                    // something early. It tells the browser to wait 3000 ms before reconnecting;
                    // the line that starts with a colon is a comment.
                    out = "retry: 3000\n: tessaly events\n\n";
                }
                // False means that the server is stopping. Ending the stream here gives its worker
                // back, without which the shutdown would have to wait for the reader to leave.
                if (!hub_.Next(&after, std::chrono::duration_cast<std::chrono::milliseconds>(kEventPoll), &out))
                    return false;
                const auto now = std::chrono::steady_clock::now();
                // Measured from the last write of any kind, so a stream that carries events gets
                // no extra comments.
                if (out.empty() && now - *lastWrite >= kEventKeepAlive) out = ": keep-alive\n\n";
                if (!out.empty()) {
                    if (!sink.write(out.data(), out.size())) return false;
                    *lastWrite = now;
                }
                return !PeerGone(socket);
            });
    }

    // What the audio of one listed transmission needs.
    struct ListedTransmission {
        // Filled with copies under the catalog's lock, so that reading and encoding the audio,
        // which can take long, happen without it.
        AudioRequest audio;
        std::string object, log, start;
        int64_t startEpochMs = 0;
    };

    // The request names a listed recording; nothing else is ever opened.
    bool FindListed(size_t root, size_t number, const std::string& relative, ListedTransmission* out) {
        bool found = false;
        catalog_.Visit([&](const std::map<std::string, ServedRecording>& recordings) {
            const auto it = recordings.find(Catalog::Key(root, relative));
            // Numbers count from 1 in file order, so 0 is refused and number 1 is element 0.
            if (it == recordings.end() || number == 0 || number > it->second.transmissions.size()) return;
            const ServedRecording& r = it->second;
            const ServedTransmission& t = r.transmissions[number - 1];
            out->audio.path = r.path;
            out->audio.capture = r.capture;
            out->audio.fromLog = r.fromLog;
            out->audio.writing = r.writing;
            out->audio.offsetFrames = t.offsetFrames;
            out->audio.frames = t.frames;
            out->object = t.object;
            // The log line goes with an encoded file as its tag, as split's do.
            std::map<std::string, std::string> members;
            // An object that does not parse leaves log and start empty, and a missing member gives
            // an empty string as well; the audio is served either way.
            if (ParseFlatJsonObject(t.object, &members)) {
                out->log = members["log"];
                out->start = members["start"];
            }
            out->startEpochMs = t.startEpochMs;
            found = true;
        });
        return found;
    }

    void Audio(const httplib::Request& req, httplib::Response& res) {
        const size_t root = std::stoul(req.matches[1].str());
        const size_t number = std::stoul(req.matches[2].str());
        const std::string relative = req.matches[3].str();
        const bool opus = req.has_param("format") && req.get_param_value("format") == "opus";
        if (req.has_param("format") && !opus && req.get_param_value("format") != "wav")
            return SendError(res, 400, "format is wav or opus");
        ListedTransmission listed;
        if (!FindListed(root, number, relative, &listed)) return SendError(res, 404, "no such transmission");
        std::shared_ptr<SliceAudio> slice;
        // Opened before the tag is compared, so a recording that can't be opened answers 503 even
        // to a browser that has the audio cached.
        if (std::string error = sources_.Open(listed.audio, &slice); !error.empty()) return SendError(res, 503, error);

        // The audio of a listed transmission does not change while its
        // object is the same; a replaced recording lists other objects.
        const std::string tag = "\"" + Fingerprint(listed.object + listed.audio.path) + (opus ? "o" : "w") + "\"";
        // The letter at the end of the tag keeps the WAV and the Opus form of one transmission
        // apart, since both come from the same object and path.
        res.set_header("ETag", tag);
        // The browser may keep the audio but has to ask each time before using it; the comparison
        // with If-None-Match below then answers without sending it again.
        res.set_header("Cache-Control", "private, no-cache");
        res.set_header("Accept-Ranges", "bytes");
        const std::string name = TransmissionBaseName(listed.startEpochMs) + (opus ? ".opus" : ".wav");
        res.set_header("Content-Disposition", "inline; filename=\"" + name + "\"");
        if (req.get_header_value("If-None-Match") == tag) {
            res.status = 304;
            return;
        }
        // Tagged as split tags the file it writes of this transmission.
        TransmissionTags tags;
        tags.start = listed.start;
        tags.log = listed.log;
        tags.album = RecordingName(listed.audio.path);
        char duration[32];
        // Three decimals, so 72000 frames at 48000 per second give "1.500". The lower bound of 1
        // guards against dividing by a sample rate of 0.
        std::snprintf(
            duration, sizeof duration, "%.3f",
            static_cast<double>(listed.audio.frames) / std::max<uint32_t>(listed.audio.capture.nSamplesPerSec, 1));
        tags.duration = duration;
        if (opus) {
            // Encoded as a whole into memory before anything is sent, so a failure can still be
            // answered with an error status.
            std::string encoded;
            if (std::string error = EncodeOpus(*slice, scratch_, tags, &encoded); !error.empty())
                return SendError(res, 500, error);
            res.set_content(encoded, "audio/ogg");
            return;
        }
        // Shared with the provider, which still reads the header after this method has returned.
        auto header = std::make_shared<std::vector<uint8_t>>();
        if (!TransmissionWavHeader(slice->Format(), slice->Frames(), tags, header.get()))
            return SendError(res, 500, "the transmission is too long for a WAV file");
        const uint64_t dataBytes = slice->Frames() * slice->Format().nBlockAlign;
        // RIFF chunks have an even length, so an odd number of data bytes is followed by one
        // padding byte. The total is announced as the length and has to count it.
        const uint64_t total = header->size() + dataBytes + (dataBytes & 1);
        if (!SatisfiableRanges(req.ranges, total)) {
            // The library would cut the refusal itself to the ranges; the
            // request is its own object, handed to the handler as const.
            const_cast<httplib::Request&>(req).ranges.clear();  // NOLINT(cppcoreguidelines-pro-type-const-cast)
            // Tells the client the real size, so that it can ask again with a range that fits.
            res.set_header("Content-Range", "bytes */" + std::to_string(total));
            return SendError(res, 416, "the range asked for is not within the audio's bytes");
        }
        res.set_content_provider(static_cast<size_t>(total), "audio/wav",
                                 [slice, header](size_t offset, size_t length, httplib::DataSink& sink) {
                                     // Sends at most 64 KiB in one call, so a long transmission is
                                     // never held in memory whole. The library calls again with
                                     // the offset moved on until the length is reached.
                                     std::string part;
                                     const size_t take = std::min(length, kAudioPartBytes);
                                     // The status has gone out by now, so a read error can only
                                     // break the transfer off.
                                     if (!ReadWavBytes(*slice, *header, offset, take, &part).empty()) return false;
                                     return sink.write(part.data(), part.size());
                                 });
    }

    Catalog catalog_;
    Access access_;
    std::string scratch_;
    std::string listenAddress_;
    EventHub hub_;
    AudioSources sources_;
    // Declared last and so destroyed first: the handlers it holds use the members above, and an
    // event stream's seat calls back into hub_.
    httplib::Server http_;
};

// A folder of our own for encoding, removed at the end.
std::string MakeScratchFolder() {
    const char* tmp = std::getenv("TMPDIR");
    // mkdtemp replaces the six X in place, so the string holds the real name afterwards. The
    // folder is created for its owner only.
    std::string pattern = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/tessaly-serve-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) return {};
    return pattern;
}

void RemoveScratchFolder(const std::string& folder) {
    if (folder.empty()) return;
    // Only what EncodeOpus leaves there by accident, all of it our own.
    if (DIR* dir = ::opendir(folder.c_str())) {
        // Names with a leading dot are skipped, which covers "." and "..". Should anything remain,
        // rmdir fails and the folder stays.
        while (const dirent* e = ::readdir(dir))
            if (e->d_name[0] != '.') ::unlink((folder + "/" + e->d_name).c_str());
        ::closedir(dir);
    }
    ::rmdir(folder.c_str());
}

}  // namespace

// Decides both whether --listen may do without a token and which Host headers are answered then,
// so widening it loosens two checks. Names other than localhost are not resolved and count as not
// loopback.
bool IsLoopbackAddress(const std::string& address) {
    if (address == "localhost" || address == "::1") return true;
    in_addr v4{};
    if (inet_pton(AF_INET, address.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
    in6_addr v6{};
    if (inet_pton(AF_INET6, address.c_str(), &v6) == 1) {
        if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
        // ::ffff:127.x.x.x
        return IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127;
    }
    return false;
}

int RunServeCommand(int argc, char** argv) {
    Options opt;
    // A negative code means that the help was shown as asked, which is a success.
    if (const int code = ParseOptions(argc, argv, &opt); code != 0) return code < 0 ? kExitOk : code;
    std::string token;
    if (!opt.tokenFile.empty()) {
        if (std::string error = ReadToken(opt.tokenFile, &token); !error.empty()) {
            std::fprintf(stderr, "tessaly serve: %s\n", error.c_str());
            return kExitUsage;
        }
    }
    // Signals are taken by one thread of ours; the server's threads never
    // see them. A reader that goes away must not end the program.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    for (const int s : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&stopSignals, s);
    // Has to come before the first thread is started: threads inherit the mask, and sigtimedwait
    // needs the signals blocked, or they would end the program in the usual way.
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    // With the signal ignored, writing to a closed connection fails with an error that the caller
    // sees.
    std::signal(SIGPIPE, SIG_IGN);

    const std::string scratch = MakeScratchFolder();
    if (scratch.empty()) {
        std::fprintf(stderr, "tessaly serve: can't make a temporary folder: %s\n", std::strerror(errno));
        return kExitFailure;
    }
    // On the heap, so that it can be destroyed before the scratch folder is removed below.
    auto server = std::make_unique<Server>(opt, token, scratch);
    server->Route();
    int port = opt.port;
    // With port 0 the system chooses, and the port it chose is the one printed later. Binding
    // comes before the folders are read, so an address in use is reported without waiting for the
    // scan.
    if (opt.port == 0) {
        port = server->Http().bind_to_any_port(opt.address);
    } else if (!server->Http().bind_to_port(opt.address, opt.port)) {
        port = -1;
    }
    if (port <= 0) {
        RemoveScratchFolder(scratch);
        std::fprintf(stderr, "tessaly serve: can't listen on %s:%d: %s\n", opt.address.c_str(), opt.port,
                     std::strerror(errno));
        return kExitFailure;
    }
    // Start reads the folders once before it returns, so the count taken next is that of the first
    // full listing.
    server->Recordings().Start(
        [&server](const std::string& event, const std::string& data) { server->Events().Publish(event, data); });
    size_t count = 0;
    server->Recordings().Visit([&count](const std::map<std::string, ServedRecording>& r) { count = r.size(); });
    const bool v6 = opt.address.find(':') != std::string::npos;
    std::printf("http://%s%s%s:%d/\n", v6 ? "[" : "", opt.address.c_str(), v6 ? "]" : "", port);
    // The address is the only thing written to standard output, the rest going to standard error.
    // Into a pipe the output is buffered, so without the flush a program waiting for the address
    // would not get it while the server runs.
    std::fflush(stdout);
    std::fprintf(stderr, "tessaly serve: %zu recording%s in %zu folder%s%s\n", count, count == 1 ? "" : "s",
                 opt.folders.size(), opt.folders.size() == 1 ? "" : "s",
                 token.empty() ? "" : "; every request needs the token");

    std::atomic<int> stoppedBy{0};
    std::atomic<bool> ended{false};
    std::thread stopper([&] {
        // Looks up now and then whether the server ended by itself.
        const timespec wait{0, kStopperPollNs};
        while (!ended) {
            // Returns -1 when the time is up, which leads back to the test of `ended`. After the
            // server ends by itself, the join below thus waits about 0.2 s at most.
            const int signalNumber = sigtimedwait(&stopSignals, nullptr, &wait);
            if (signalNumber <= 0) continue;
            stoppedBy = signalNumber;
            // The hub goes first: open streams hold workers, and the listening call returns only
            // when the workers are done.
            server->Events().Stop();
            server->Http().stop();
            return;
        }
    });
    // Blocks here for as long as the server runs.
    const bool listened = server->Http().listen_after_bind();
    ended = true;
    // The thread uses `server`, so it has to be over before the reset below.
    stopper.join();
    // Needed when the server ended without a signal; after one it merely repeats what the stopper
    // did.
    server->Events().Stop();
    // The catalog's listener reaches the hub through `server`, so following has to end before that
    // pointer is cleared.
    server->Recordings().Stop();
    server.reset();
    RemoveScratchFolder(scratch);
    // A stop by signal is a regular end with exit code 0, whatever the listening call returned.
    if (!listened && stoppedBy == 0) {
        std::fprintf(stderr, "tessaly serve: the server stopped: %s\n", std::strerror(errno));
        return kExitFailure;
    }
    return kExitOk;
}
