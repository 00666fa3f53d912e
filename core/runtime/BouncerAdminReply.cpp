/*
 * Turns the bytes of one HTTP reply into one outcome. Fed bytes pass through the decoder, which
 * calls back for the head, each piece of body and the end; the head sets the status, the pieces
 * gather in the body, and the end judges both. Failures go through `fail`, which keeps the first
 * outcome and stops the decoder.
 */
#include "core/runtime/BouncerAdminReply.h"

#include "core/platform/JSON.h"
#include "core/runtime/BouncerAdminClient.h"
#include "core/runtime/BouncerCLI.h"

namespace velkin::runtime {

namespace {

APIError unsupportedReply() { return APIError{502, "The bouncer returned an unsupported or oversized response."}; }
APIError invalidHTTPReply() { return APIError{502, "The bouncer returned an invalid HTTP response."}; }

}  // namespace

// The callbacks hold `this`, so the object must stay where it was built.
BouncerAdminReply::BouncerAdminReply()
    : decoder({.head = [this](platform::HTTPResponseHead head) { readHead(std::move(head)); },
               .body = [this](std::string_view bytes) { readBody(bytes); },
               .end = [this] { readEnd(); }}) {}

void BouncerAdminReply::fail(APIError error) {
    if (!outcome) outcome = Result<std::string>(std::move(error));
    decoder.stop();
}

void BouncerAdminReply::feed(std::string_view bytes) {
    if (finished()) return;
    if (decoder.feed(bytes) == platform::HTTPResponseDecoder::State::malformed) fail(invalidHTTPReply());
}

void BouncerAdminReply::peerClosed() {
    if (finished()) return;
    decoder.finish();
    // No outcome after the decoder has been told of the end means that the reply was cut short.
    if (!finished()) fail(APIError{502, "The bouncer closed the connection before completing its response."});
}

void BouncerAdminReply::readHead(platform::HTTPResponseHead head) {
    // Below 100 is no status; a protocol switch the head's judgement refuses.
    if (head.status < 100) return fail(unsupportedReply());
    if (auto refusal = head.refusal(BouncerAdminClient::maximumReplyBytes)) {
        if (*refusal == platform::HTTPResponseHead::Refusal::redirected)
            return fail(APIError{502, "The local administrator API must not redirect."});
        return fail(unsupportedReply());
    }
    status = head.status;
}

void BouncerAdminReply::readBody(std::string_view bytes) {
    // Counted before appending, so the limit also holds for a body whose length was not declared:
    // 131,072 bytes in total pass, one more fails.
    if (body.size() + bytes.size() > BouncerAdminClient::maximumReplyBytes)
        return fail(APIError{502, "The bouncer returned an oversized response."});
    body.append(bytes);
}

void BouncerAdminReply::readEnd() {
    if (status >= 200 && status < 300) {
        outcome = Result<std::string>(std::move(body));
        return;
    }
    // This sentence stays when the body is not a JSON object with a string `error`: an HTML page
    // sent with status 500 gives "(HTTP 500)".
    std::string message = "The administrator request failed (HTTP " + std::to_string(status) + ").";
    if (auto value = platform::json::parse(body); value && value->is_object()) {
        if (const auto* error = value->as_object().if_contains("error"); error && error->is_string())
            message = std::string(error->as_string());
    }
    // The HTTP status becomes the code of the error, so the caller can tell a 404 from a 503.
    fail(APIError{status, BouncerCLI::terminalText(message)});
}

}  // namespace velkin::runtime
