#pragma once
// Everything the HTTP routes reach of the service, by route family. The handler holds the
// service as this; a route file includes this and the headers of the records it answers
// with, never the service's own header.

#include "core/service/ChannelRoutes.h"
#include "core/service/ConversationRoutes.h"
#include "core/service/MessageRoutes.h"
#include "core/service/NetworkRoutes.h"
#include "core/service/StorageRoutes.h"

namespace velkin::service {

class ServiceRoutes : public NetworkRoutes,
                      public ConversationRoutes,
                      public ChannelRoutes,
                      public MessageRoutes,
                      public StorageRoutes {
protected:
    ~ServiceRoutes() = default;
};

}  // namespace velkin::service
