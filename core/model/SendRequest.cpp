/*
 * Decodes a send request from JSON; the field reader gathers the outcome of each key, and finish
 * gives the request or the error.
 */
#include "core/model/SendRequest.h"

#include "core/platform/JSON.h"

namespace velkin::model {

namespace json = platform::json;

Result<SendRequest> SendRequest::fromJSON(const boost::json::value& value) {
    SendRequest request;
    json::Fields fields(value);
    // Optional keys come with the struct's defaults already in place.
    fields.required("clientId", request.clientId)
        .required("conversationId", request.conversationId)
        .required("text", request.text)
        .optional("replyToMessageId", request.replyToMessageId)
        .optional("multiline", request.multiline)
        .optional("floodProtection", request.floodProtection);
    return fields.finish(std::move(request));
}

}  // namespace velkin::model
