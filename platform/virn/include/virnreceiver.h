// A wireless receiver stand-in on the loopback "network": it announces
// itself to scans, answers link, unlink and connect requests with chosen
// results or not at all, sends its XML user data to configuration sessions,
// reports its level and pre-buffer on request, decodes the stream's packed,
// coded and raw blocks into a WAV file, and can fall silent.
#pragma once

#include <winsock2.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

struct VirnReceiverConfig {
    std::string name = "Receiver";
    std::string description = "Stand-in receiver";
    uint8_t mac[6] = {0x00, 0x1D, 0x43, 0x00, 0x00, 0x01};
    uint16_t services = (1 << 1) | (1 << 2);  // system and audio
    uint32_t systemAddress = 0x0A00020F;
    uint32_t hardwareCapability = 0x2021003;
    uint32_t dspWord = 0;
    std::string userDataXml;  // sent to a configuration session after its connect
    std::string wavPath;      // where the stream's audio goes (none: kept in memory only)
    bool answerLink = true;
    bool answerConnect = true;
    uint32_t linkResult = 0;
    uint32_t connectResult = 0;
};

class VirnReceiver {
public:
    VirnReceiver() = default;
    ~VirnReceiver();
    VirnReceiver(const VirnReceiver&) = delete;
    VirnReceiver& operator=(const VirnReceiver&) = delete;

    // Takes the first free port of the network range; false when none is.
    bool Start(const VirnReceiverConfig& config);
    void Stop();

    uint16_t Id() const { return m_port; }
    // Answers nothing and reports nothing from now on (or again).
    void FallSilent(bool silent) { m_silent = silent; }
    // Timing reports to the stream session: the level in bytes (49) and the
    // pre-buffer count (48).
    bool ReportLevel(uint32_t bytes);
    bool ReportPreBuffer(uint32_t bytes);
    // A service message to the stream session (5 stop, 11 name with text).
    bool SendNotice(uint32_t code, uint32_t result, const std::string& text);
    // A status the sender's library hands to its user (5: connect again).
    bool SendStatus(uint32_t status);

    // What arrived: the decoded stream (interleaved 16-bit), its shape, and
    // blocks by kind.
    std::vector<int16_t> Samples() const;
    int Channels() const { return m_channels; }
    uint32_t Rate() const { return m_rate; }
    // The bytes per buffer of the last stream connect, and the connects.
    uint32_t BufferBytes() const { return m_bufferBytes; }
    int StreamConnects() const { return m_streamConnects; }
    int PackedBlocks() const { return m_packedBlocks; }
    int CodedBlocks() const { return m_codedBlocks; }
    int RawBlocks() const { return m_rawBlocks; }
    int BadBlocks() const { return m_badBlocks; }
    bool Connected() const { return m_connected; }
    // Service-specific scans answered.
    int ServiceAnswers() const { return m_serviceAnswers; }

private:
    void Run();
    void OnDatagram(const char* data, int length, const sockaddr_in& from);
    void Reply(const sockaddr_in& to, uint32_t type, uint32_t code, uint32_t kind, uint32_t result, uint32_t service,
               uint32_t linkId, const void* payload, uint32_t length);
    void OnConnect(const char* properties, uint32_t length, uint32_t service);
    void OnAudio(uint32_t flags, uint32_t rawLength, const uint8_t* block, uint32_t length);
    void WriteWav();

    VirnReceiverConfig m_config;
    SOCKET m_socket = INVALID_SOCKET;
    uint16_t m_port = 0;
    std::thread m_thread;
    std::atomic<bool> m_stop{false};
    std::atomic<bool> m_silent{false};
    std::atomic<bool> m_connected{false};
    uint32_t m_nextLink = 0;
    sockaddr_in m_streamPeer = {};
    std::atomic<int> m_channels{0};
    std::atomic<uint32_t> m_rate{0};
    std::atomic<uint32_t> m_bufferBytes{0};
    std::atomic<int> m_streamConnects{0};
    uint8_t m_compression = 0;
    std::atomic<int> m_packedBlocks{0};
    std::atomic<int> m_codedBlocks{0};
    std::atomic<int> m_rawBlocks{0};
    std::atomic<int> m_badBlocks{0};
    std::atomic<int> m_serviceAnswers{0};
    mutable std::mutex m_lock;  // the samples and the stream peer
    std::vector<int16_t> m_samples;
};
