/*
 * Checks that a web server in front gives a client the same answers as quorvhost does over plain
 * HTTP. The same request text goes out on two connections, first to the server in front and then
 * to quorvhost directly, and both answers are reduced to a comparable form before they are
 * matched. The cases run in table order and share one log of POSTs, so the fetch must stay after
 * the post.
 */
#include "front.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <sstream>

namespace quorvtest {

std::string FindProgram(const std::string& name)
{
    // A std::string cannot be built from the null that getenv gives for an unset variable.
    std::string path = getenv("PATH") ? getenv("PATH") : "";
    path += ":/usr/sbin:/usr/local/sbin:/sbin";
    std::istringstream dirs(path);
    std::string dir;
    // The first match wins, so a copy in PATH is taken before one in the sbin folders. Empty
    // elements, as in "a::b", are skipped.
    while (std::getline(dirs, dir, ':'))
        if (!dir.empty() && access((dir + "/" + name).c_str(), X_OK) == 0)
            return dir + "/" + name;
    return "";
}

std::string WithoutSoftware(std::string page)
{
    const std::string key = "<p>SERVER_SOFTWARE = ";
    size_t at = page.find(key);
    // A page without the line, such as an error page, stays as it is. Otherwise only the text
    // between the key and the end of its line is replaced.
    if (at != std::string::npos)
        page.replace(at + key.size(), page.find('\n', at) - at - key.size(), "*");
    return page;
}

Seen Comparable(const HttpResponse& r)
{
    Seen s;
    s.status = r.status;
    s.body = WithoutSoftware(r.body);
    for (const auto& [name, value] : r.headers) {
        std::string lower = name;
        std::transform(lower.begin(), lower.end(), lower.begin(), ::tolower);
        if (lower == "date" || lower == "server" || lower == "connection" ||
            lower == "keep-alive" || lower == "transfer-encoding" || lower == "accept-ranges")
            continue;
        if (lower == "content-length") {
            // Checked against the body as received, since masking SERVER_SOFTWARE may have changed
            // the length of s.body.
            EXPECT_EQ(value, std::to_string(r.body.size()));
            continue;
        }
        s.headers.emplace_back(lower, value);
    }
    // With the pairs sorted, the order in which a server sends its headers does not matter, while
    // a repeated header still counts.
    std::sort(s.headers.begin(), s.headers.end());
    return s;
}

std::ostream& operator<<(std::ostream& os, const Seen& s)
{
    os << s.status << "\n";
    for (const auto& [n, v] : s.headers)
        os << n << ": " << v << "\n";
    return os << s.body.substr(0, 400);
}

}  // namespace quorvtest

namespace quorvtest {

void ExpectAnsweredAsOverHttp(unsigned front_port, unsigned direct_port, const std::string& root)
{
    const std::string form = "urlroot=/file_set/&dir=1&class=1&num=2&client=7";
    const std::string big_form = form + "&pad=" + std::string(200000, 'p');
    const std::string post_cookie = "Cookie: my_cookie=user_id=10003\r\n";
    struct Case {
        const char* what;
        std::string request;
    };
    const Case cases[] = {
        {"empty query", Get("/quorvext")},
        {"file", Get("/quorvext?/file_set/dir00001/class2_8")},
        {"cookie", Get("/quorvext?/file_set/dir00000/class1_3",
                       "Cookie: my_cookie=user_id=10003&last_ad=7\r\n")},
        {"post", Post("/quorvext", big_form, post_cookie)},
        {"fetch", Get("/quorvext?command/Fetch")},
    };
    HttpClient front(front_port), direct(direct_port);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        HttpResponse behind, alone;
        ASSERT_TRUE(front.Send(c.request) && front.Read(behind)) << behind.status_line;
        ASSERT_TRUE(direct.Send(c.request) && direct.Read(alone));
        EXPECT_EQ(behind.status, 200);
        EXPECT_EQ(Comparable(behind), Comparable(alone));
        const std::string what = c.what;
        // Two equal error pages would pass the comparison above, so these checks look at the
        // content itself.
        if (what == "file" || what == "empty query") {
            EXPECT_EQ(behind.body.find("Error"), std::string::npos) << behind.body.substr(0, 400);
        } else if (what == "post") {
            EXPECT_EQ(behind.Header("Set-Cookie"), "my_cookie=10003");
        } else if (what == "fetch") {
            // The post case sent its form once on each connection, so the count is 2 by the time
            // either fetch runs.
            EXPECT_NE(behind.body.find("<pre>\n         2\n"), std::string::npos)
                << "both POSTs are in the log of " << root << ": " << behind.body;
        }
    }
}

}  // namespace quorvtest
