// The JSON the daemon stored and reads back, which a user or another program may have
// edited in between; the first byte picks the record type.

#include "FuzzSupport.h"
#include "JSONRecords.h"
#include "core/channels/ChannelInvitationInbox.h"
#include "core/channels/ChannelMember.h"
#include "core/model/ChatMessage.h"
#include "core/model/IgnoreRule.h"
#include "core/model/NetworkConfiguration.h"
#include "core/model/StoredNetworkProfile.h"

namespace {

using namespace velkin;
using Reader = void (*)(std::string_view);

constexpr Reader storedReaders[] = {
    fuzz::readRecord<model::NetworkConfiguration>,
    fuzz::readRecord<model::IdentityDefaults>,
    fuzz::readRecord<channels::ChannelInvitationInbox>,
    fuzz::readRecord<channels::ChannelMembers>,
    fuzz::readRecord<model::ChatMessage>,
    fuzz::readRecord<model::StoredNetworkProfile>,
    fuzz::readRecord<model::IgnoreRule>,
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto input = fuzz::bytes(data, size);
    const auto choice = fuzz::takeByte(input);
    storedReaders[choice % std::size(storedReaders)](input);
    return 0;
}
