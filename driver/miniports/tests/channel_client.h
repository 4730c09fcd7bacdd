// Client processes of the low-latency channel: each opens the analog topology
// filter once and sends its requests through it, framed with the channel
// header; the answer comes back in the same buffer.
#pragma once

#include <cstring>
#include <map>
#include <vector>

#include "board_fixture.h"
#include "grouphandler.h"

namespace channeltest {

using wdk::iomgr::FileHandle;

struct Reply {
    NTSTATUS status;
    UVEK_HEADER header;
    std::vector<UCHAR> payload;
};

class ChannelClientTest : public BoardTest {
protected:
    // The client's handle on the analog topology filter, opened at its first
    // request.
    FileHandle Topology(ULONG client) {
        auto it = topology.find(client);
        if (it != topology.end()) {
            return it->second;
        }
        for (const wdk::iomgr::DeviceInterface& entry : wdk::iomgr::EnumerateInterfaces()) {
            if (entry.referenceString == u"AA_Topology") {
                FileHandle handle = 0;
                EXPECT_EQ(wdk::iomgr::OpenFile(client, entry.path, &handle), STATUS_SUCCESS);
                topology[client] = handle;
                return handle;
            }
        }
        ADD_FAILURE() << "no analog topology filter";
        return 0;
    }

    // One request of a group; payloadLength declares another length than the
    // payload's own.
    Reply Send(ULONG client, ULONG group, ULONG command, ULONGLONG object, ULONG direction,
               const std::vector<UCHAR>& payload, ULONG payloadLength = MAXULONG) {
        UVEK_HEADER header = {group, command, object, direction,
                              payloadLength != MAXULONG ? payloadLength : ULONG(payload.size())};
        std::vector<UCHAR> buffer(sizeof(header) + payload.size());
        std::memcpy(buffer.data(), &header, sizeof(header));
        if (!payload.empty()) {
            std::memcpy(buffer.data() + sizeof(header), payload.data(), payload.size());
        }
        std::vector<UCHAR> answer(buffer.size());
        ULONG returned = 0;
        Reply reply;
        reply.status =
            wdk::iomgr::DeviceIoControl(Topology(client), IOCTL_UVEK_REQUEST, buffer.data(), ULONG(buffer.size()),
                                        answer.data(), ULONG(answer.size()), &returned);
        std::memcpy(&reply.header, answer.data(), sizeof(reply.header));
        reply.payload.assign(answer.begin() + sizeof(header), answer.end());
        return reply;
    }

    std::map<ULONG, FileHandle> topology;
};

}  // namespace channeltest
