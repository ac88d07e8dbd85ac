#pragma once
// The fixture of the tests that post: the webhook setting pointed at a
// loopback test server, the log captured, the shipped timeouts put back.

#include "config/settings.h"
#include "discord/webhook.h"
#include "discord/webhook_pacing.h"
#include "discord/webhook_refusal.h"
#include "tests/support/http_test_server.h"
#include "tests/support/test_support.h"

#include <string>

namespace kw::test {

// The token is what must never reach a log line or a file.
inline const std::string WEBHOOK_TOKEN = "tOkEn_Ab-Cd_SECRET";
inline const std::string WEBHOOK_PATH = "/api/webhooks/112233445566778899/" + WEBHOOK_TOKEN;
// Where the program posts it: the same webhook at a versioned path.
inline const std::string WEBHOOK_POSTED_PATH = "/api/v10/webhooks/112233445566778899/" + WEBHOOK_TOKEN;
// The request's target: that path, waiting for the message it makes.
inline const std::string WEBHOOK_POSTED_TARGET = WEBHOOK_POSTED_PATH + "?wait=true";

class WebhookFixture : public SeamsFixture {
protected:
    void SetUp() override {
        SeamsFixture::SetUp();
        reset_webhook_pacing();
        reset_webhook_refusals();
        DISCORD_WEBHOOK_URL.set(server.url(WEBHOOK_PATH));
    }
    void TearDown() override {
        set_webhook_timeouts({});
        reset_webhook_pacing();
        reset_webhook_refusals();
        SeamsFixture::TearDown();
    }

    HttpTestServer server;
    LogCapture log;
};

}  // namespace kw::test
