// The JSON bodies devices send to the routes; the first byte picks the body type.

#include "FuzzSupport.h"
#include "JSONRecords.h"
#include "core/api/HostControl.h"
#include "core/channels/ChannelInvitationInbox.h"
#include "core/channels/ChannelRequests.h"
#include "core/irc/NetworkSASLRequest.h"
#include "core/model/MessageActionRecords.h"
#include "core/model/NetworkConfiguration.h"
#include "core/model/NetworkSettings.h"
#include "core/model/SendRequest.h"
#include "core/service/HistoryRequests.h"
#include "core/service/NetworkRequests.h"
#include "core/service/PreparedMessage.h"

namespace {

using namespace velkin;
using Reader = void (*)(std::string_view);

// The position in this table is what an input's first byte selects, modulo the 17 entries: byte 20
// gives index 3, ChannelReorderRequest. Reordering entries makes saved inputs exercise other
// types. Appending one keeps the meaning of bytes 0 to 16 but moves later ones, as byte 17 now
// wraps to index 0.
constexpr Reader bodyReaders[] = {
    fuzz::readRecord<api::HostControl::StopRequest>,
    fuzz::readRecord<channels::JoinRequest>,
    fuzz::readRecord<channels::LeaveRequest>,
    fuzz::readRecord<channels::ChannelReorderRequest>,
    fuzz::readRecord<channels::ChannelInvitationResponseRequest>,
    fuzz::readRecord<model::NetworkRequest>,
    fuzz::readRecord<model::SendRequest>,
    fuzz::readRecord<model::NetworkSettingsRequest>,
    fuzz::readRecord<model::IdentityDefaultsRequest>,
    fuzz::readRecord<model::MessageEditRequest>,
    fuzz::readRecord<model::MessageReactionRequest>,
    fuzz::readRecord<model::MessageRedactRequest>,
    fuzz::readRecord<irc::NetworkSASLRequest>,
    fuzz::readRecord<service::NetworkConnectRequest>,
    fuzz::readRecord<service::NetworkIDRequest>,
    fuzz::readRecord<service::PrepareMessageRequest>,
    fuzz::readRecord<service::ReadRequest>,
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto input = fuzz::bytes(data, size);
    // Taken off before the body is read, so the reader sees the JSON alone.
    const auto choice = fuzz::takeByte(input);
    // The remainder keeps the index inside the table for each of the 256 byte values.
    bodyReaders[choice % std::size(bodyReaders)](input);
    return 0;
}
