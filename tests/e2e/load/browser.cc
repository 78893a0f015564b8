/*
 * Starts a headless Chromium as a child process, opens one page in it and gathers what the page
 * did into a PageLoad. OpenInBrowser sends its commands through Browser::Call, which sets aside
 * the messages that arrive before the answer; once the page has loaded and the screenshot is
 * taken, Collect sorts these events into requests and errors. One deadline, fixed before the
 * browser starts, bounds the waits for messages, and errors travel as exceptions until
 * OpenInBrowser stores their text in PageLoad::failure. DecodePng and CountColor need no browser:
 * they turn the screenshot into pixels and count those near a colour.
 */
#include "browser.h"

#include <fcntl.h>
#include <png.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <nlohmann/json.hpp>
#include <stdexcept>

namespace quorvtest {
namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;

// Collects six bits per character and emits a byte once eight are there. For "TWFu" the count runs
// 6, 12 (emits 'M', 4 left), 10 (emits 'a', 2 left), 8 (emits 'n', 0 left). Bits left over at the
// end are padding and are dropped.
std::string Base64Decode(const std::string& in)
{
    static const std::string kAlphabet =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    uint32_t bits = 0;
    int count = 0;
    for (char c : in) {
        size_t v = kAlphabet.find(c);
        if (v == std::string::npos)
            continue;  // '=' and line breaks
        // At most 6 unread bits wait here, so 12 are in use after the shift; older ones fall off
        // the top of the unsigned value.
        bits = bits << 6 | static_cast<uint32_t>(v);
        count += 6;
        if (count >= 8) {
            count -= 8;
            out += static_cast<char>(bits >> count & 0xff);
        }
    }
    return out;
}

// The browser and its DevTools pipe: messages are JSON texts ended by a NUL byte.
class Browser {
public:
    // Returns right after the fork, without waiting for the browser to come up; a program that
    // cannot be executed is not noticed here.
    Browser(const std::string& chromium, const std::string& profile_dir, Clock::time_point deadline)
        : deadline_(deadline)
    {
        int to[2], from[2];
        // Close-on-exec keeps the parent's ends out of the browser. If it still held to[1], it
        // would not see its input end when the destructor closes write_.
        if (pipe2(to, O_CLOEXEC) != 0 || pipe2(from, O_CLOEXEC) != 0)
            throw std::runtime_error("pipe2() failed");
        std::string log = profile_dir + "/chromium.log";
        std::vector<std::string> args = {
            chromium,
            "--headless",
            "--no-sandbox",  // tests may run as root, where the sandbox refuses to start
            "--disable-gpu",
            "--no-first-run",
            "--disable-background-networking",
            "--disable-component-update",
            "--disable-sync",
            "--disable-extensions",
            "--disable-default-apps",
            "--proxy-server=127.0.0.1:9",
            "--host-resolver-rules=MAP * ~NOTFOUND",
            "--remote-debugging-pipe",
            "--user-data-dir=" + profile_dir,
            "about:blank"};
        pid_ = fork();
        if (pid_ < 0)
            throw std::runtime_error("fork() failed");
        if (pid_ == 0) {
            // Makes the child the leader of its own process group, so that kill(-pid_) reaches its
            // helpers and not the test.
            setpgid(0, 0);
            // Above 4 first, so that dup2 onto 3 and 4 cannot meet an end it still needs.
            int in = fcntl(to[0], F_DUPFD, 10), out = fcntl(from[1], F_DUPFD, 10);
            // The browser reads commands from 3 and writes answers to 4; dup2 leaves the copies
            // without close-on-exec, so they survive execv.
            dup2(in, 3);
            dup2(out, 4);
            int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            dup2(fd, 1);
            dup2(fd, 2);
            std::vector<char*> argv;
            for (auto& a : args)
                argv.push_back(a.data());
            argv.push_back(nullptr);
            execv(argv[0], argv.data());
            // _exit skips the exit handlers and the buffered output the child copied from the test
            // process.
            _exit(127);
        }
        // Done on both sides of the fork, so the group exists whichever process runs first.
        setpgid(pid_, pid_);
        // The parent drops the child's ends. With from[1] still open here, read() would not report
        // the end of the stream when the browser dies, and Next would wait until the deadline.
        close(to[0]);
        close(from[1]);
        write_ = to[1];
        read_ = from[0];
    }

    ~Browser()
    {
        if (write_ >= 0)
            close(write_);
        if (read_ >= 0)
            close(read_);
        // Asked to close, the browser ends with its helpers; whatever is left of its process
        // group after 10 s is killed.
        for (int i = 0; i < 100; ++i) {
            if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
                // The browser itself has been reaped, but helpers in its group may still be
                // running.
                kill(-pid_, SIGKILL);
                return;
            }
            usleep(100'000);
        }
        kill(-pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }

    // Sends a command and waits for its answer; events that come before it are kept.
    json Call(const std::string& method, json params = json::object(),
              const std::string& session = "")
    {
        int id = ++last_id_;
        json m = {{"id", id}, {"method", method}, {"params", std::move(params)}};
        // With a session the command goes to the attached page, without one to the browser as a
        // whole.
        if (!session.empty())
            m["sessionId"] = session;
        std::string text = m.dump();
        text += '\0';
        // A pipe may take only part of a long text, so the rest is sent in further rounds.
        for (size_t done = 0; done < text.size();) {
            ssize_t n = write(write_, text.data() + done, text.size() - done);
            if (n <= 0)
                throw std::runtime_error("the browser's pipe closed (see chromium.log)");
            done += static_cast<size_t>(n);
        }
        for (;;) {
            json answer = Next();
            // Ids start at 1, so the 0 given for an event, which has no id, cannot match.
            if (answer.value("id", 0) == id) {
                if (answer.contains("error"))
                    throw std::runtime_error(method + ": " + answer["error"].dump());
                return answer.value("result", json::object());
            }
            events_.push_back(std::move(answer));
        }
    }

    // The next message from the browser.
    json Next()
    {
        for (;;) {
            // One read may bring several messages or only part of one, so the buffer is searched
            // before more is read.
            size_t end = buffer_.find('\0');
            if (end != std::string::npos) {
                json m = json::parse(buffer_.substr(0, end));
                buffer_.erase(0, end + 1);
                return m;
            }
            auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - Clock::now());
            if (left.count() <= 0)
                throw std::runtime_error("the browser did not answer in time");
            pollfd p{read_, POLLIN, 0};
            // A timeout or an interrupted poll goes back to the deadline check, which decides
            // whether to give up. The time left is computed anew each round, so a slow trickle of
            // bytes cannot extend it.
            if (poll(&p, 1, static_cast<int>(left.count())) <= 0)
                continue;
            char chunk[65536];
            ssize_t n = read(read_, chunk, sizeof chunk);
            if (n <= 0)
                throw std::runtime_error("the browser's pipe closed (see chromium.log)");
            buffer_.append(chunk, static_cast<size_t>(n));
        }
    }

    // Handed out by reference because OpenInBrowser appends the messages it takes from Next to the
    // same list.
    std::vector<json>& events() { return events_; }

private:
    Clock::time_point deadline_;
    pid_t pid_ = -1;
    int write_ = -1;
    int read_ = -1;
    int last_id_ = 0;
    // Bytes read but not yet returned; may end in the middle of a message.
    std::string buffer_;
    std::vector<json> events_;
};

// Adds one event to the page's requests or errors; methods not named here are ignored.
void Collect(const json& e, PageLoad& page)
{
    std::string method = e.value("method", "");
    const json& p = e.contains("params") ? e["params"] : json::object();
    if (method == "Network.requestWillBeSent") {
        page.requests.push_back(p["request"].value("url", ""));
    } else if (method == "Runtime.consoleAPICalled") {
        std::string type = p.value("type", "");
        if (type == "error" || type == "assert")
            page.errors.push_back("console." + type + ": " + p["args"].dump());
    } else if (method == "Runtime.exceptionThrown") {
        page.errors.push_back("exception: " + p["exceptionDetails"].dump());
    } else if (method == "Log.entryAdded") {
        if (p["entry"].value("level", "") == "error")
            page.errors.push_back("log: " + p["entry"].value("text", "") + " " +
                                  p["entry"].value("url", ""));
    } else if (method == "Network.loadingFailed") {
        page.errors.push_back("failed load: " + p.value("errorText", ""));
    }
}

}  // namespace

PageLoad OpenInBrowser(const std::string& chromium, const std::string& path,
                       const std::string& profile_dir, int width, std::chrono::seconds limit)
{
    PageLoad page;
    try {
        Browser b(chromium, profile_dir, Clock::now() + limit);
        std::string target = b.Call("Target.createTarget", {{"url", "about:blank"}})["targetId"];
        std::string s =
            b.Call("Target.attachToTarget", {{"targetId", target}, {"flatten", true}})["sessionId"];
        // Enabled before the navigation, so that the events of the load itself are reported.
        for (const char* domain : {"Page.enable", "Runtime.enable", "Log.enable", "Network.enable"})
            b.Call(domain, json::object(), s);
        b.Call("Emulation.setDeviceMetricsOverride",
               {{"width", width}, {"height", 900}, {"deviceScaleFactor", 1}, {"mobile", false}}, s);
        b.Call("Page.navigate", {{"url", "file://" + path}}, s);
        auto& events = b.events();
        // Searches the kept events because the load event may already have come while Call was
        // waiting for the answer to Page.navigate.
        auto loaded = [&] {
            for (const auto& e : events) {
                if (e.value("method", "") == "Page.loadEventFired")
                    return true;
            }
            return false;
        };
        while (!loaded())
            events.push_back(b.Next());
        json metrics = b.Call("Page.getLayoutMetrics", json::object(), s);
        double height = metrics["cssContentSize"].value("height", 900.0);
        // The clip covers the full content height, not just the 900-pixel viewport. With both
        // scales at 1, a width of 1200 gives an image 1200 pixels wide.
        json shot = b.Call(
            "Page.captureScreenshot",
            {{"format", "png"},
             {"captureBeyondViewport", true},
             {"clip", {{"x", 0}, {"y", 0}, {"width", width}, {"height", height}, {"scale", 1}}}},
            s);
        page.png = Base64Decode(shot.value("data", ""));
        // Whatever the page did after its load event has been answered by now.
        b.Call("Runtime.evaluate", {{"expression", "1"}}, s);
        // Events are sorted only here, so a page that failed earlier has a failure text but no
        // requests or errors.
        for (const auto& e : events)
            Collect(e, page);
        try {
            b.Call("Browser.close");
        } catch (const std::runtime_error&) {
            // The pipe may close before the answer comes; the destructor waits for the end.
        }
    } catch (const std::exception& e) {
        // The Browser has been destroyed by now, so its process has ended before the failure is
        // returned.
        page.failure = e.what();
    }
    return page;
}

Rgb DecodePng(const std::string& png)
{
    Rgb out;
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_memory(&image, png.data(), png.size()))
        return out;
    // Must be set between the two libpng calls: it selects three bytes per pixel, and
    // PNG_IMAGE_SIZE below depends on it.
    image.format = PNG_FORMAT_RGB;
    out.pixels.resize(PNG_IMAGE_SIZE(image));
    if (!png_image_finish_read(&image, nullptr, out.pixels.data(), 0, nullptr)) {
        png_image_free(&image);
        // A fresh value, since out.pixels already has its full size and would not look empty.
        return Rgb{};
    }
    out.width = static_cast<int>(image.width);
    out.height = static_cast<int>(image.height);
    return out;
}

// Needs all seven characters of the colour: "#ff8000" is cut at 1, 3 and 5 into 255, 128 and 0.
// With a tolerance of 40, red then matches from 215 up, green from 88 to 168 and blue up to 40.
size_t CountColor(const Rgb& image, const std::string& color, int tolerance)
{
    int want[3];
    for (int c = 0; c < 3; ++c)
        want[c] = static_cast<int>(std::strtol(color.substr(1 + 2 * c, 2).c_str(), nullptr, 16));
    size_t n = 0;
    for (size_t i = 0; i + 2 < image.pixels.size(); i += 3) {
        if (std::abs(image.pixels[i] - want[0]) <= tolerance &&
            std::abs(image.pixels[i + 1] - want[1]) <= tolerance &&
            std::abs(image.pixels[i + 2] - want[2]) <= tolerance)
            ++n;
    }
    return n;
}

}  // namespace quorvtest
