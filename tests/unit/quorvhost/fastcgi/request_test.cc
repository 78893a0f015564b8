// The module's request and server variables from a FastCGI request's PARAMS, and the names the
// access log gives the request.
#include "quorvhost/fastcgi/request.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace quorvhost::fastcgi {
namespace {

// Checks what the module and the access log are told about a request, starting from the name-value
// pairs the web server sent. RequestVariables takes the pairs through Assign; ModuleVariables
// stands in front of it and can supply a measured CONTENT_LENGTH, and ModuleRequest puts both into
// an isapi::Request. That request points at the caller's header field, preloaded bytes and
// variables, so these have to outlive it. NameRequest and ClientAddress read the same
// RequestVariables, with the peer's address as the fallback for the client.
TEST(ModuleRequest, TakesTheMethodQueryAndContentTypeFromParams)
{
    struct Case {
        const char* name;
        std::vector<NameValue> params;
        const char* method;
        const char* query;
        const char* content_type;  // null: no header
    };
    // A missing method or query becomes an empty string and no error. When a name is given twice
    // the later value is taken, so "x" and then "y" gives "y".
    const Case cases[] = {
        {"a form's POST",
         {{"REQUEST_METHOD", "POST"},
          {"QUERY_STRING", "a=1"},
          {"CONTENT_TYPE", "application/x-www-form-urlencoded"}},
         "POST",
         "a=1",
         "application/x-www-form-urlencoded"},
        {"an empty content type is no header",
         {{"REQUEST_METHOD", "GET"}, {"QUERY_STRING", ""}, {"CONTENT_TYPE", ""}},
         "GET",
         "",
         nullptr},
        {"nothing given", {}, "", "", nullptr},
        {"the last of a name counts",
         {{"REQUEST_METHOD", "GET"}, {"QUERY_STRING", "x"}, {"QUERY_STRING", "y"}},
         "GET",
         "y",
         nullptr},
    };
    const unsigned char preloaded[] = {'a', 'b'};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RequestVariables params;
        params.Assign(c.params);
        ModuleVariables variables(params);
        // Storage for the one header a request can carry here. ModuleRequest fills it and lets the
        // header list point at it, so it is declared outside the request.
        isapi::HeaderField content_type;
        isapi::Request r = ModuleRequest(params, 12, preloaded, variables, content_type);
        EXPECT_EQ(r.method, c.method);
        EXPECT_EQ(r.query, c.query);
        if (c.content_type) {
            // ASSERT ends the test here if the list is empty, before element 0 is read.
            ASSERT_EQ(r.headers.size(), 1u);
            EXPECT_EQ(r.headers[0].name, "Content-Type");
            EXPECT_EQ(r.headers[0].value, c.content_type);
            EXPECT_EQ(r.headers.data(), &content_type);
        } else {
            EXPECT_TRUE(r.headers.empty());
        }
        // The length is the 12 passed in, not the 2 bytes preloaded: the rest of the body is still
        // to come.
        EXPECT_EQ(r.content_length, 12u);
        EXPECT_EQ(r.preloaded.data(), preloaded);
        EXPECT_EQ(r.preloaded.size(), 2u);
        EXPECT_EQ(r.variables, &variables);
    }
}

TEST(ModuleVariables, TellTheModuleTheLengthOfABodyThatCameWithoutOne)
{
    struct Case {
        const char* name;
        const char* given;  // CONTENT_LENGTH in the PARAMS; null: none
        std::optional<uint64_t> measured;
        std::optional<std::string_view> want;
    };
    // A measured length counts only when it is above zero and the web server gave none or an empty
    // one: "" with 7 measured would read "7", but with 0 measured it stays "".
    const Case cases[] = {
        {"as given", "5", std::nullopt, "5"},
        {"none given", nullptr, std::nullopt, std::nullopt},
        {"an empty one stays", "", std::nullopt, ""},
        {"measured where none was given", nullptr, 7, "7"},
        {"measured where an empty one was given", "", 1234567, "1234567"},
        {"an empty body leaves what was given", "", 0, ""},
        {"an empty body leaves none given", nullptr, 0, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The host is there to give ALL_HTTP something to hold; the method lacks the HTTP_ prefix
        // and so must stay out of it.
        std::vector<NameValue> pairs = {{"HTTP_HOST", "h"}, {"REQUEST_METHOD", "POST"}};
        if (c.given)
            pairs.push_back({"CONTENT_LENGTH", c.given});
        RequestVariables params;
        params.Assign(pairs);
        ModuleVariables variables(params);
        if (c.measured)
            variables.SetMeasuredLength(*c.measured);
        EXPECT_EQ(variables.Get("CONTENT_LENGTH"), c.want);
        // No measurement and a measurement of 0 both count as not measured.
        EXPECT_EQ(variables.measured(), c.measured.value_or(0) > 0);
        // Every other variable is the PARAMS' own.
        EXPECT_EQ(variables.Get("REQUEST_METHOD"), "POST");
        EXPECT_EQ(variables.Get("ALL_HTTP"), "HTTP_HOST: h\n");
        // Clear drops the measured length, so the answer is again what PARAMS gave: with none
        // given and 7 measured, "7" goes back to no value.
        variables.Clear();
        EXPECT_EQ(variables.Get("CONTENT_LENGTH"), params.Get("CONTENT_LENGTH"));
    }
}

TEST(NameRequest, NamesTheRequestAsTheWebServerGaveIt)
{
    struct Case {
        const char* name;
        std::vector<NameValue> params;
        const char* peer;
        const char* client;
        const char* target;
    };
    // REQUEST_URI is preferred for the target and keeps its query string; without it SCRIPT_NAME
    // is used. An empty REMOTE_ADDR is treated like a missing one. With neither an address nor a
    // peer name, the client stays empty.
    const Case cases[] = {
        {"the web server's names",
         {{"REMOTE_ADDR", "192.0.2.1"}, {"REQUEST_URI", "/quorvext?a"}, {"SCRIPT_NAME", "/q"}},
         "127.0.0.1:5000",
         "192.0.2.1",
         "/quorvext?a"},
        {"no client named: the web server",
         {{"SCRIPT_NAME", "/q"}},
         "127.0.0.1:5000",
         "127.0.0.1:5000",
         "/q"},
        {"an empty client: the web server",
         {{"REMOTE_ADDR", ""}, {"REQUEST_URI", ""}},
         "127.0.0.1:5000",
         "127.0.0.1:5000",
         ""},
        {"on a unix socket", {}, "", "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<NameValue> pairs = c.params;
        // These pairs are the same in each case, so the fields taken from them are checked once
        // for all cases below.
        pairs.push_back({"REQUEST_METHOD", "GET"});
        pairs.push_back({"SERVER_PROTOCOL", "HTTP/1.1"});
        pairs.push_back({"HTTP_REFERER", "http://r/"});
        pairs.push_back({"HTTP_USER_AGENT", "ua"});
        RequestVariables params;
        params.Assign(pairs);
        core::RequestRecord record;
        NameRequest(params, c.peer, record);
        EXPECT_EQ(record.kind, core::RequestKind::kFastcgi);
        EXPECT_EQ(record.client, c.client);
        // ClientAddress has to agree with the record, or the same request would go by two
        // different client names.
        EXPECT_EQ(ClientAddress(params, c.peer), c.client);
        EXPECT_EQ(record.target, c.target);
        EXPECT_EQ(record.method, "GET");
        EXPECT_EQ(record.protocol, "HTTP/1.1");
        EXPECT_EQ(record.referer, "http://r/");
        EXPECT_EQ(record.user_agent, "ua");
    }
}

}  // namespace
}  // namespace quorvhost::fastcgi
