// A request context set up as the first request of a process sets it up, over a given document
// root, for unit tests that call the module's handlers directly.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "fake_host.h"
#include "quorvext/quorvext.h"

namespace quorvtest {

class TestContext {
public:
    explicit TestContext(const std::string& docroot)
        : ctx_(static_cast<RequestContext*>(std::calloc(1, sizeof(RequestContext))))
    {
        setenv("QUORV_DOCROOT", docroot.c_str(), 1);
        ControlBlock block{Request{}};
        EXPECT_EQ(Initialize(block.get(), ctx_), 0);
    }
    ~TestContext()
    {
        std::free(ctx_->pBuffer);
        std::free(ctx_->pPostData);
        std::free(ctx_->UDemog);
        std::free(ctx_->pAllHttp);
        std::free(ctx_);
    }
    TestContext(const TestContext&) = delete;
    TestContext& operator=(const TestContext&) = delete;

    RequestContext* get() { return ctx_; }
    RequestContext* operator->() { return ctx_; }
    // The end of the page, where a handler writes its text.
    char* End() { return ctx_->pBuffer + ctx_->BufferLen; }
    // The page text written so far.
    std::string Page() const { return std::string(ctx_->pBuffer, ctx_->BufferLen); }

private:
    RequestContext* ctx_;
};

}  // namespace quorvtest
