// The stream-hook groups of the low-latency channel as a hook client uses
// them: requests framed with the channel header, targets by device path,
// hook commands, and the kernel view of a client's mapped stream buffer.
#pragma once

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "analog.h"
#include "channel_client.h"
#include "hookmanager.h"

namespace hooktest {

using channeltest::Reply;
using wdk::iomgr::FileHandle;

constexpr ULONG kOwner = 31;
constexpr ULONG kStranger = 32;

class HookTest : public channeltest::ChannelClientTest {
protected:
    void TearDown() override {
        // Each client's process ends: what it made goes in its own context.
        for (auto& [client, handle] : topology) {
            wdk::iomgr::DisconnectClient(client);
        }
        BoardTest::TearDown();
    }

    void StartBoard(const std::map<std::u16string, ULONG>& settings = {}) {
        InstallFirmwareFiles();
        AddCard(Board(0x5E27, 0xA101));
        WriteSetting(WSTR("ConvMiniport"), 1);
        for (const auto& [name, value] : settings) {
            WriteSetting(reinterpret_cast<PCWSTR>(name.c_str()), value);
        }
        ASSERT_EQ(Start(), STATUS_SUCCESS);
    }

    std::string InterfacePath(const std::u16string& reference) {
        for (const wdk::iomgr::DeviceInterface& entry : wdk::iomgr::EnumerateInterfaces()) {
            if (entry.referenceString == reference) {
                return std::string(entry.path.begin(), entry.path.end());
            }
        }
        ADD_FAILURE() << "no interface";
        return {};
    }

    // Command 18 with the path in a 512-byte payload.
    Reply CreateTarget(ULONG client, const std::string& path, ULONG group = HOOK_GROUP_PRIMARY) {
        std::vector<UCHAR> payload(HOOK_PATH_BYTES, 0);
        std::memcpy(payload.data(), path.data(), std::min<size_t>(path.size(), payload.size()));
        return Send(client, group, UVEK_COMMAND_CREATE, 0, 2, payload);
    }

    // Command 33 on a target: direction 1 plays, 0 records. The answer's
    // payload word 6 holds the frames chosen.
    Reply CreateStream(ULONG client, ULONGLONG target, ULONG direction, ULONG rate, ULONG channels, ULONG bits,
                       ULONG frames = 0, ULONG tag = WAVE_FORMAT_PCM) {
        return Send(client, HOOK_GROUP_PRIMARY, UVEK_COMMAND_CREATE_STREAM, target, 2,
                    Words({direction, channels, rate, channels * bits / 8, bits, tag, frames}));
    }
    NTSTATUS CloseStream(ULONG client, ULONGLONG target) {
        return Send(client, HOOK_GROUP_PRIMARY, UVEK_COMMAND_CLOSE_STREAM, target, 2, {}).status;
    }
    Reply MapStream(ULONG client, ULONGLONG target) {
        return Send(client, HOOK_GROUP_PRIMARY, UVEK_COMMAND_MAP_BUFFER, target, 1, std::vector<UCHAR>(16));
    }
    NTSTATUS SetRun(ULONG client, ULONGLONG target, bool run) {
        return Send(client, HOOK_GROUP_PRIMARY, UVEK_COMMAND_STREAM_STATE, target, 2, Words({run ? 2u : 1u})).status;
    }
    // Kernel view of a block the client mapped: the 8-byte header, then data.
    PUCHAR MappedBlock(ULONG client, ULONGLONG userAddress) {
        for (const auto& mapping : wdk::iomgr::UserMappings(client)) {
            if (mapping.userAddress == userAddress) {
                return static_cast<PUCHAR>(wdk::ArenaBase()) + mapping.arenaOffset;
            }
        }
        ADD_FAILURE() << "no such mapping";
        return nullptr;
    }
    PUCHAR MapBlock(ULONG client, ULONGLONG target) {
        Reply mapped = MapStream(client, target);
        EXPECT_EQ(mapped.status, STATUS_SUCCESS);
        ULONGLONG address = 0;
        std::memcpy(&address, mapped.payload.data() + 8, sizeof(address));
        return mapped.status == STATUS_SUCCESS ? MappedBlock(client, address) : nullptr;
    }

    // Command 0 with a hook command of n data bytes.
    Reply Hook(ULONG client, ULONGLONG target, ULONG command, ULONG verb, std::vector<UCHAR> data,
               ULONG declared = MAXULONG) {
        HOOK_COMMAND head = {command, verb, declared != MAXULONG ? declared : ULONG(data.size())};
        std::vector<UCHAR> payload(sizeof(head) + data.size());
        std::memcpy(payload.data(), &head, sizeof(head));
        if (!data.empty()) {
            std::memcpy(payload.data() + sizeof(head), data.data(), data.size());
        }
        Reply reply = Send(client, HOOK_GROUP_PRIMARY, UVEK_COMMAND_RAW_WRITE, target, 2, payload);
        reply.payload.erase(reply.payload.begin(), reply.payload.begin() + sizeof(head));
        return reply;
    }

    static std::vector<UCHAR> Words(std::initializer_list<ULONG> words) {
        std::vector<UCHAR> bytes(words.size() * 4);
        std::memcpy(bytes.data(), words.begin(), bytes.size());
        return bytes;
    }
    static ULONG Word(const std::vector<UCHAR>& bytes, size_t index) {
        ULONG value = 0;
        std::memcpy(&value, bytes.data() + 4 * index, 4);
        return value;
    }
};

}  // namespace hooktest
