// The verdict on an answer, directly: each answer's kind and wait, the
// server's own wait as written in a header or a body, and the backoff.
#include "delivery/answer_verdict.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "discord/http_post.h"

namespace kw {
namespace {

using Kind = DeliveryVerdict::Kind;

// Derives ok from the status, true for any 2xx; rows where the two must disagree change ok
// afterwards.
PostOutcome answer(long status, std::string header = "", std::string body = "") {
    PostOutcome o;
    o.status = status;
    o.ok = status >= 200 && status <= 299;
    o.retry_after_header = std::move(header);
    o.body = std::move(body);
    return o;
}

// An attempt that got no HTTP answer: the status keeps its default and the transport failure
// decides the verdict. The error text is filler.
PostOutcome no_answer(TransportFailure failure) {
    PostOutcome o;
    o.transport = failure;
    o.error = "x";
    return o;
}

TEST(AnswerVerdict, EachAnswerItsKindAndWait) {
    struct Row {
        const char* name;
        PostOutcome outcome;
        Kind kind;
        // nullopt means the answer named no usable wait, which differs from a wait of 0.
        std::optional<double> server_wait;
    };
    PostOutcome redirect_ok = answer(302);
    redirect_ok.ok = false;
    // The helper set ok for the 200, so it is cleared by hand: a 2xx status alone must not count
    // as delivered.
    PostOutcome not_ok_200 = answer(200);
    not_ok_200.ok = false;  // a 2xx that the transport did not call a success
    PostOutcome unconfirmed = answer(204);
    unconfirmed.ok = false;
    // Unlike the 200 above, this 2xx is retried, so the flag has to outweigh the cleared ok.
    unconfirmed.unconfirmed = true;  // taken without the message it made
    // Neighbouring statuses fix the edges of the ranges: 199 and 600 are given up, 200 and 299
    // delivered, 500 and 599 retried. Of the 4xx rows just 408 and 429 are retried. When a 429
    // names two waits the longer wins: 3 in the header against 1.25 in the body gives 3.0.
    const std::vector<Row> rows{
        {"200", answer(200), Kind::Delivered, std::nullopt},
        {"204 without the message waited for", unconfirmed, Kind::Retry, std::nullopt},
        {"204", answer(204), Kind::Delivered, std::nullopt},
        {"299", answer(299), Kind::Delivered, std::nullopt},
        {"200 not ok", not_ok_200, Kind::GiveUp, std::nullopt},
        {"302", redirect_ok, Kind::GiveUp, std::nullopt},
        {"400", answer(400), Kind::GiveUp, std::nullopt},
        {"404", answer(404), Kind::GiveUp, std::nullopt},
        {"408", answer(408), Kind::Retry, std::nullopt},
        {"413", answer(413), Kind::GiveUp, std::nullopt},
        {"429 silent", answer(429), Kind::Retry, std::nullopt},
        {"429 header", answer(429, "7"), Kind::Retry, 7.0},
        {"429 body", answer(429, "", R"({"retry_after": 2.5})"), Kind::Retry, 2.5},
        {"429 both: the longer", answer(429, "3", R"({"retry_after": 1.25})"), Kind::Retry, 3.0},
        {"500", answer(500), Kind::Retry, std::nullopt},
        {"599", answer(599), Kind::Retry, std::nullopt},
        {"600", answer(600), Kind::GiveUp, std::nullopt},
        {"199", answer(199), Kind::GiveUp, std::nullopt},
        {"826", answer(826), Kind::GiveUp, std::nullopt},
        {"no connection", no_answer(TransportFailure::Network), Kind::Retry, std::nullopt},
        {"refused certificate", no_answer(TransportFailure::Certificate), Kind::GiveUp, std::nullopt},
        {"unusable URL", no_answer(TransportFailure::BadUrl), Kind::GiveUp, std::nullopt},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const DeliveryVerdict v = judge_outcome(row.outcome);
        EXPECT_EQ(v.kind, row.kind);
        EXPECT_EQ(v.server_wait, row.server_wait);
    }
}

TEST(AnswerVerdict, TheServersWaitFromHeaderAndBody) {
    struct Row {
        std::string header;
        std::string body;
        std::optional<double> wait;
    };
    // The header is read as plain decimal seconds, so a date, a sign or an exponent yields no
    // wait. In the body retry_after must be a non-negative JSON number: 1e9 is accepted there and
    // cut to MAX_SERVER_WAIT_SEC, while the text "7" is not. A header of 0 is a real wait of 0.0.
    const std::vector<Row> rows{
        {"", "", std::nullopt},
        {"5", "", 5.0},
        {"0", "", 0.0},
        {"2.75", "", 2.75},
        {"", R"({"message": "You are being rate limited.", "retry_after": 42.5, "global": false})", 42.5},
        {"1", R"({"retry_after": 4})", 4.0},
        {"9", R"({"retry_after": 4})", 9.0},
        {"", R"({"retry_after": -3})", std::nullopt},
        {"", R"({"retry_after": "7"})", std::nullopt},
        {"", R"([7])", std::nullopt},
        {"", "not json", std::nullopt},
        {"Wed, 21 Oct 2015 07:28:00 GMT", "", std::nullopt},
        {"-1", "", std::nullopt},
        {"1e3", "", std::nullopt},
        {"999999", "", MAX_SERVER_WAIT_SEC},
        {"", R"({"retry_after": 1e9})", MAX_SERVER_WAIT_SEC},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.header + " | " + row.body);
        EXPECT_EQ(server_retry_wait(row.header, row.body), row.wait);
    }
}

TEST(AnswerVerdict, SecondsAsAServerWritesThem) {
    EXPECT_EQ(parse_seconds("0"), 0.0);
    EXPECT_EQ(parse_seconds("12"), 12.0);
    EXPECT_EQ(parse_seconds("1.5"), 1.5);
    // Digits may be missing on one side of the point, but not on both: a lone point is refused
    // below.
    EXPECT_EQ(parse_seconds(".5"), 0.5);
    EXPECT_EQ(parse_seconds("5."), 5.0);
    // Each is refused whole, not read up to the first bad character: 1.2.3 does not become 1.2.
    // The last entry is 33 valid digits, refused for its length.
    const std::vector<std::string> not_seconds{"", ".", "1.2.3", "-1", "+1", "1e3", " 1", "1 ", "abc", "0x10",
                                               std::string(33, '1')};
    for (const std::string& text : not_seconds) {
        SCOPED_TRACE(text);
        EXPECT_EQ(parse_seconds(text), std::nullopt);
    }
}

TEST(AnswerVerdict, BackoffDoublesFromFiveSecondsUpToFiveMinutes) {
    std::vector<double> waits;
    // The count is 1 for the first failure. Doubling from 5 gives 160 at the sixth; the seventh
    // would be 320 and is held at 300.
    for (int failures = 1; failures <= 10; ++failures) waits.push_back(backoff_after(failures));
    EXPECT_EQ(waits, (std::vector<double>{5, 10, 20, 40, 80, 160, 300, 300, 300, 300}));
    // Doubling this often would overflow an integer, so a very long outage must still come out at
    // the cap.
    EXPECT_EQ(backoff_after(1000), MAX_BACKOFF_SEC);
}

}  // namespace
}  // namespace kw

namespace kw {
namespace {

// Answers that say the webhook itself cannot be used: which refusal, and
// whether the post is kept (Refused) or given up; Discord's code must be the
// JSON number of its error body.
TEST(AnswerVerdict, RefusalsOfTheWebhook) {
    struct Row {
        const char* name;
        PostOutcome outcome;
        Kind kind;
        // Independent of kind: a forum channel is named as the refusal although the post is given
        // up.
        WebhookRefusal refusal;
    };
    // Status and code are weighed together: 10015 means Gone under 404 but nothing under 500,
    // which is retried. A 401 is BadToken even without a body. Under 400, 220001 and 220003 count
    // as ForumChannel and their neighbour 220004 does not.
    const std::vector<Row> rows{
        {"404 10015", answer(404, "", R"({"message": "Unknown Webhook", "code": 10015})"), Kind::Refused,
         WebhookRefusal::Gone},
        {"404 10015 as text", answer(404, "", R"({"code": "10015"})"), Kind::GiveUp, WebhookRefusal::None},
        {"404 other code", answer(404, "", R"({"code": 10003})"), Kind::GiveUp, WebhookRefusal::None},
        {"404 not JSON", answer(404, "", "<html>10015</html>"), Kind::GiveUp, WebhookRefusal::None},
        {"401 50027", answer(401, "", R"({"code": 50027})"), Kind::Refused, WebhookRefusal::BadToken},
        {"401 without a body", answer(401), Kind::Refused, WebhookRefusal::BadToken},
        {"403", answer(403, "", R"({"code": 50013})"), Kind::Refused, WebhookRefusal::Forbidden},
        {"400 220001", answer(400, "", R"({"code": 220001})"), Kind::GiveUp, WebhookRefusal::ForumChannel},
        {"400 220003", answer(400, "", R"({"code": 220003})"), Kind::GiveUp, WebhookRefusal::ForumChannel},
        {"400 220004", answer(400, "", R"({"code": 220004})"), Kind::GiveUp, WebhookRefusal::None},
        {"400 50006", answer(400, "", R"({"code": 50006})"), Kind::GiveUp, WebhookRefusal::None},
        {"500 10015", answer(500, "", R"({"code": 10015})"), Kind::Retry, WebhookRefusal::None},
        {"429", answer(429, "", R"({"retry_after": 1, "code": 0})"), Kind::Retry, WebhookRefusal::None},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const DeliveryVerdict v = judge_outcome(row.outcome);
        EXPECT_EQ(v.kind, row.kind);
        EXPECT_EQ(v.refusal, row.refusal);
    }
}

}  // namespace
}  // namespace kw
