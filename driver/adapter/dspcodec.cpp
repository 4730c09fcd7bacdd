// Codec47028: firmware download and restore, gain conversion, master, routing
// and monitor gains of the karaoke DSP.
#include "dspcodec.h"

#include "hal7319.h"
#include "pooltag.h"

#define DSP_POOL_TAG  PoolTag("4702")
#define DATA_POOL_TAG PoolTag("CS47")

namespace {

// ---------------------------------------------------------------- gain table
//
// 7,681 rows from -48 dB to +12 dB in steps of 1/128 dB (78,125 units of
// 10^-7 dB); the gain word is round(2^29 * 10^(dB / 20)).

const ULONG kGainRows = 7681;
// Levels are held as whole 10^-7 dB units, so one 1/128 dB step is exactly 78,125 and row numbers
// come from integer arithmetic. Row 7,680, the last, lands on kLastLevel: -480,000,000 + 7,680 *
// 78,125 = 120,000,000. Change the four constants together or the lookup runs off the table.
const LONG kFirstLevel = -480000000;
const LONG kLastLevel = 120000000;
const LONG kLevelStep = 78125;

constexpr long double ExpSeries(long double x) {
    // exp(x) = exp(x / 16)^16; the series converges fast for |x / 16| < 0.4.
    long double y = x / 16.0L;
    // The loop adds y^n / n! for n = 1 to 23, each term made from the one before. At the -48 dB
    // end x is about -5.53, so y is about -0.35 and stays inside the stated bound.
    long double sum = 1.0L;
    long double term = 1.0L;
    for (int n = 1; n < 24; ++n) {
        term = term * y / n;
        sum += term;
    }
    // Four squarings raise the sum to the 16th power and undo the division by 16.
    for (int i = 0; i < 4; ++i) {
        sum *= sum;
    }
    return sum;
}

struct GainTable {
    ULONG Gain[kGainRows];
    // The constructor is constexpr and kGainTable is a constexpr object, so the floating-point
    // work is done at compile time and the driver only reads integers at run time.
    constexpr GainTable() : Gain{} {
        const long double ln10 = 2.302585092994045684017991454684364208L;
        for (ULONG i = 0; i < kGainRows; ++i) {
            // Each level is worked out from its row number instead of by adding steps, so rounding
            // errors do not build up along the table.
            long double db = (static_cast<long double>(kFirstLevel) + static_cast<long double>(i) * kLevelStep) / 1e7L;
            long double value = 536870912.0L * ExpSeries(db * ln10 / 20.0L);
            // Adding 0.5 before the truncating cast rounds to nearest; this is enough because
            // gains are positive. The top row, about 3.98 * 2^29, still fits in a ULONG.
            Gain[i] = static_cast<ULONG>(value + 0.5L);
        }
    }
};

constexpr GainTable kGainTable;
static_assert(kGainTable.Gain[6144] == DSP_UNITY_GAIN, "row 6,144 is 0 dB");

constexpr LONG RowLevel(ULONG Row) {
    return kFirstLevel + static_cast<LONG>(Row) * kLevelStep;
}

// A level in 16.16 dB as 10^-7 dB units.
LONGLONG LevelUnits(LONG Level) {
    // The arithmetic shift rounds towards minus infinity and the fraction is added on top, which
    // keeps negative levels right. For -0.5 dB (0xFFFF8000) the integer is -1 and the fraction
    // 128, giving -10,000,000 + 4,999,936 = -5,000,064.
    LONGLONG integer = Level >> 16;
    // Only the upper 8 fraction bits count, so the resolution is 1/256 dB. That is 39,062.5 units,
    // cut to 39,062; DbToDspGain rounds up to a row and so absorbs the small shortfall.
    LONGLONG fraction = (Level >> 8) & 0xFF;
    return integer * 10000000 + fraction * 39062;
}

// Input codes of the four record-input modes.
const ULONG kInputCodes[4] = {0x843C, 0x1083C, 0x2103C, 0x423C};

// Mode of a routing node, or -1.
LONG NodeMode(ULONG NodeId) {
    // The mode indexes kInputCodes and Monitor, and picks the pair at 2 * mode in Routing, so the
    // numbering must match the address layout set up in the constructor.
    switch (NodeId) {
    case 27:
        return 0;
    case 25:
        return 1;
    case 26:
        return 2;
    case 34:
        return 3;
    default:
        return -1;
    }
}

// Parameter of (node, channel) after the download and while one is pending;
// 0 when the node has none.
ULONG NodeParameter(ULONG NodeId, ULONG Channel, BOOLEAN Pending) {
    struct Row {
        ULONG Node;
        ULONG After[2];
        ULONG Before[2];
    };
    // Node 38 has zeros in its Before column, so SetControl refuses it until the first download
    // has been done. Nodes 25 and 26 share their After parameters, as do 27 and 34; SetControl
    // tells them apart by mode.
    static const Row kRows[] = {
        {20, {0xD7, 0xD8}, {0x3E, 0x3F}}, {36, {0xDB, 0xDC}, {0x42, 0x43}}, {37, {0xD9, 0xDA}, {0x40, 0x41}},
        {38, {0xDD, 0xDE}, {0, 0}},       {25, {0xCB, 0xCC}, {0x84, 0x85}}, {26, {0xCB, 0xCC}, {0x84, 0x85}},
        {27, {0xC5, 0xC6}, {0x84, 0x85}}, {34, {0xC5, 0xC6}, {0x84, 0x85}},
    };
    for (const Row& row : kRows) {
        if (row.Node == NodeId) {
            // Channel is not checked here and must be 0 or 1; SetControl rejects anything else
            // before calling.
            return Pending ? row.Before[Channel] : row.After[Channel];
        }
    }
    return 0;
}

const ULONG kCommandDownload = 0x80000000;
const ULONG kCommandStart = 0x40000000;
// Download expects these answers in turn: ready after the download command, loaded after an image,
// running after the start command.
const USHORT kAnswerReady = 1;
const USHORT kAnswerLoaded = 2;
const USHORT kAnswerRunning = 4;

}  // namespace

// ---------------------------------------------------------------- object

Codec47028::Codec47028(PUNKNOWN OuterUnknown, CHAL7319* Adapter, ULONG Variant)
    : CCodec(OuterUnknown, Adapter),
      m_pAdapter(Adapter),
      m_ucAddress(0x96),
      m_bFormatDisabled(FALSE),
      m_ulVariant(Variant),
      m_ulLastMaster{},
      m_ulLastCombined(0),
      m_lLastLevel{},
      m_pData(NULL),
      m_ulDownloadPending(1) {
    // A constructor cannot report failure, so m_pData may stay NULL. Methods that use the block
    // test it first, except GetImage, which relies on the test in FWDownload.
    m_pData =
        static_cast<CS47028_FW_DATA*>(ExAllocatePoolWithTag(NonPagedPool, sizeof(CS47028_FW_DATA), DATA_POOL_TAG));
    if (m_pData != NULL) {
        // Zero carries meaning in this block: a NULL Image is not cached yet, a Replay entry with
        // Address 0 is unused, and an InputSelect code of 0 matches none of the four modes.
        RtlZeroMemory(m_pData, sizeof(CS47028_FW_DATA));
        m_pData->InputSelect[0] = 0x8100006D;
        for (ULONG m = 0; m < 4; ++m) {
            BOOLEAN outer = m == 0 || m == 3;
            // Each mode owns two entries, one per channel. Modes 0 and 3 write the same DSP
            // addresses, as do modes 1 and 2, so separate entries are needed to remember a gain
            // for each mode.
            m_pData->Routing[2 * m].Address = outer ? 0xF00000C5 : 0xF00000CB;
            m_pData->Routing[2 * m + 1].Address = outer ? 0xF00000C6 : 0xF00000CC;
        }
    } else {
        DbgPrint("[Codec47028::Codec47028] no firmware data block\n");
    }
}

Codec47028::~Codec47028() {
    if (m_pData != NULL) {
        static const ULONG kFreeOrder[] = {2, 3, 4, 5, DspImageBoot, DspImageProject};
        for (ULONG index : kFreeOrder) {
            // Image holds only pool blocks read from files; GetImage never stores a built-in image
            // there, so the free cannot hit static data. The images go before the block because
            // their pointers live in it.
            if (m_pData->Image[index] != NULL) {
                ExFreePool(m_pData->Image[index]);
            }
        }
        ExFreePoolWithTag(m_pData, DATA_POOL_TAG);
        m_pData = NULL;
    }
}

NTSTATUS NewDspCodec(CHAL7319* Adapter, ULONG Variant, PCODEC* Codec) {
    *Codec = NULL;
    auto codec = new (NonPagedPool, DSP_POOL_TAG) Codec47028(NULL, Adapter, Variant);
    if (codec == NULL) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    *Codec = static_cast<PCODEC>(codec);
    // This reference belongs to the caller, who must release it. On failure *Codec is left NULL.
    codec->AddRef();
    return STATUS_SUCCESS;
}

NTSTATUS Codec47028::SendPair(ULONG Address, ULONG Value) {
    ULONG words[2] = {Address, Value};
    return m_pAdapter->CS470XXCmd(words, 2, FALSE);
}

// ---------------------------------------------------------------- replay table

VOID Codec47028::RecordCommand(const ULONG* Words, ULONG Count) {
    // The Count test also protects the read of Words[0] below.
    if (m_pData == NULL || Count == 0) {
        return;
    }
    if ((Words[0] >> 16) == 0xF005) {
        USHORT low = static_cast<USHORT>(Words[0]);
        // Compressor settings are kept as whole blocks, because Restore sends them back in one
        // command. The length is checked first since the copy size is fixed by the destination.
        if (Count == DSP_COMPRESSOR_WORDS && (low == 0x140 || low == 0x148)) {
            RtlCopyMemory(m_pData->Compressor[low == 0x140 ? 0 : 1], Words, sizeof(m_pData->Compressor[0]));
        } else {
            DbgPrint("%s Store Compressor setting Failed!\n", "CHAL7319::CS470XXCmd");
        }
        return;
    }
    // The words are read as address and value pairs; an odd word at the end is ignored. Addresses
    // outside 0xF000xxxx, such as the 0x81000003 used by SetFormat, are not kept.
    for (ULONG i = 0; i + 1 < Count; i += 2) {
        if ((Words[i] >> 16) != 0xF000) {
            continue;
        }
        // The low half of the address is the slot, so a later write to the same parameter replaces
        // the earlier one. For example, 0xF000013A with DSP_UNITY_GAIN goes to slot 0x13A, if that
        // is below DSP_REPLAY_SLOTS.
        ULONG slot = Words[i] & 0xFFFF;
        if (slot < DSP_REPLAY_SLOTS) {
            m_pData->Replay[slot].Address = Words[i];
            m_pData->Replay[slot].Value = Words[i + 1];
        } else {
            DbgPrint("error!! %s: index > CSLastInApi!!\n", "CHAL7319::CS470XXCmd");
        }
    }
}

NTSTATUS Codec47028::Restore() {
    if (m_pData == NULL) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    NTSTATUS status = STATUS_SUCCESS;
    // Parameters go back in ascending address order, not in the order in which they were first
    // set.
    for (ULONG slot = 0; slot < DSP_REPLAY_SLOTS; ++slot) {
        if (m_pData->Replay[slot].Address != 0) {
            ULONG words[2] = {m_pData->Replay[slot].Address, m_pData->Replay[slot].Value};
            status = m_pAdapter->CS470XXCmd(words, 2, TRUE);
        }
    }
    for (ULONG block = 0; block < 2; ++block) {
        // A zero second word marks a compressor block as not stored, so it is skipped.
        if (m_pData->Compressor[block][1] != 0) {
            status = m_pAdapter->CS470XXCmd(m_pData->Compressor[block], DSP_COMPRESSOR_WORDS, TRUE);
        }
    }
    // The input selection goes last and is sent even if no parameter was recorded.
    NTSTATUS selected = m_pAdapter->CS470XXCmd(m_pData->InputSelect, 2, TRUE);
    return NT_SUCCESS(status) ? selected : status;
}

STDMETHODIMP_(VOID) Codec47028::RestoreRegisters() {
    Restore();
}

// ---------------------------------------------------------------- firmware

const ULONG* Codec47028::GetImage(ULONG Index, PULONG Count, PBOOLEAN Cached) {
    static const PCWSTR kFiles[DSP_IMAGE_COUNT] = {
        WSTR("\\SystemRoot\\TiveoX\\uldOS.txt"), WSTR("\\SystemRoot\\TiveoX\\uldProject.txt"),
        WSTR("\\SystemRoot\\TiveoX\\1.cfg"),     WSTR("\\SystemRoot\\TiveoX\\2.cfg"),
        WSTR("\\SystemRoot\\TiveoX\\3.cfg"),     WSTR("\\SystemRoot\\TiveoX\\4.cfg"),
    };
    *Cached = FALSE;
    // The returned pointer belongs to m_pData or to the static built-in table, so callers must not
    // free it. Cached is TRUE only when an earlier call had already read the file.
    if (m_pData->Image[Index] != NULL) {
        *Cached = TRUE;
        *Count = m_pData->WordCount[Index];
        if (Index == DspImageBoot) {
            DbgPrint("%s Download m_pCS47028FWData->uldOS\n", "Codec47028::FWDownload");
        } else if (Index == DspImageProject) {
            DbgPrint("%s Download m_pCS47028FWData->uldProject\n", "Codec47028::FWDownload");
        }
        return m_pData->Image[Index];
    }

    HANDLE file = NULL;
    CHAL7319::OpenFileForRead(kFiles[Index], &file);
    PVOID block = NULL;
    ULONG bytes = CHAL7319::ReadWholeFile(file, &block);
    CHAL7319::CloseFile(&file);
    // Images are counted in 32-bit words; up to three odd bytes at the end of a file are dropped.
    // A file shorter than one word counts as unreadable, and its block is freed below.
    ULONG words = bytes / sizeof(ULONG);
    if (block != NULL && words != 0) {
        m_pData->Image[Index] = static_cast<PULONG>(block);
        m_pData->WordCount[Index] = words;
        if (Index >= DspImageConfig1) {
            DbgPrint("%s Read From File m_pCS47028FWData->CFGs[%d] ulFileDataSize = %d\n", "Codec47028::FWDownload",
                     Index - DspImageConfig1 + 1, words);
        }
        *Count = words;
        return m_pData->Image[Index];
    }
    if (block != NULL) {
        ExFreePool(block);
    }

    if (Index == DspImageBoot) {
        DbgPrint("[Tamb] OPEN uldOS.txt fail\n");
    } else if (Index == DspImageProject) {
        DbgPrint("[Tamb] OPEN uldProject.txt fail\n");
    } else {
        DbgPrint("[Tamb] OPEN %d.cfg fail\n", Index - DspImageConfig1 + 1);
    }
    *Count = g_DspBuiltinImages[Index].Count;
    return g_DspBuiltinImages[Index].Words;
}

NTSTATUS Codec47028::Download(PBOOLEAN FromCache) {
    PAGED_CODE();
    *FromCache = FALSE;
    m_pAdapter->WriteRegByte(REG_SPI_CONTROL, SPI_SELECT_DSP, 0xFF);
    m_pAdapter->WriteRegByte(REG_PLAYBACK_FORMAT, 0x92, 0x07);
    m_pAdapter->WriteRegByte(REG_PLAYBACK_CLOCK, 0x01, 0x07);
    m_pAdapter->WriteRegByte(REG_CAPTURE_FORMAT, 0x92, 0x07);
    m_pAdapter->WriteRegByte(REG_CAPTURE_CLOCK, 0x01, 0x07);

    ULONG answer = 0;
    const ULONG download = kCommandDownload;
    const ULONG start = kCommandStart;
    for (ULONG attempt = 0; attempt < 2; ++attempt) {
        DbgPrint("%s Reset!!\n", "Codec47028::FWDownload");
        // The two writes differ in bit 0x02, which is 0 during the delay and 1 after it; this is
        // the reset pulse that starts each attempt.
        m_pAdapter->WriteRegByte(REG_BOARD_BITS, 0x80, 0x82);
        m_pAdapter->Delay(100);
        m_pAdapter->WriteRegByte(REG_BOARD_BITS, 0x82, 0x82);
        DbgPrint("%s: RetryCount = %d\n", "Codec47028::FWDownload", attempt);

        if (answer != kAnswerReady) {
            // The download command is tried up to three times. If the DSP still does not answer
            // ready, the attempt ends and the outer loop resets it once more.
            for (ULONG tries = 0; tries < 3 && answer != kAnswerReady; ++tries) {
                m_pAdapter->CS470XXCmd(&download, 1, TRUE);
                m_pAdapter->CS470XXCmdRead(0, 0, &answer);
            }
            if (answer != kAnswerReady) {
                continue;
            }
        }

        ULONG count = 0;
        BOOLEAN bootCached = FALSE;
        const ULONG* image = GetImage(DspImageBoot, &count, &bootCached);
        m_pAdapter->CS470XXCmd(image, count, TRUE);
        m_pAdapter->CS470XXCmdRead(0, 0, &answer);
        if (answer != kAnswerLoaded) {
            continue;
        }

        // The second download command is answered by the boot image just loaded, so ready here
        // shows that it runs and can take the project image.
        m_pAdapter->CS470XXCmd(&download, 1, TRUE);
        m_pAdapter->CS470XXCmdRead(0, 0, &answer);
        if (answer != kAnswerReady) {
            continue;  // the boot image did not come up: start over with a reset
        }
        BOOLEAN projectCached = FALSE;
        image = GetImage(DspImageProject, &count, &projectCached);
        m_pAdapter->CS470XXCmd(image, count, TRUE);
        m_pAdapter->CS470XXCmdRead(0, 0, &answer);
        if (answer != kAnswerLoaded) {
            continue;
        }

        m_pAdapter->CS470XXCmd(&start, 1, TRUE);
        m_pAdapter->CS470XXCmdRead(0, 0, &answer);
        // Starting can take a while, so the answer is read up to ten more times before the attempt
        // is given up.
        for (ULONG waits = 0; answer != kAnswerRunning && waits < 10; ++waits) {
            m_pAdapter->CS470XXCmdRead(0, 0, &answer);
            DbgPrint("%s: Waitting For APP_START And Return Value = %x\n", "Codec47028::FWDownload", answer);
        }
        if (answer != kAnswerRunning) {
            continue;
        }
        *FromCache = bootCached && projectCached;
        return STATUS_SUCCESS;
    }
    DbgPrint("[Codec47028::FWDownload] the DSP did not start\n");
    return STATUS_IO_DEVICE_ERROR;
}

NTSTATUS Codec47028::FWDownload(BOOLEAN Reload, ULONG State) {
    PAGED_CODE();
    if (m_pData == NULL) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    if (!Reload) {
        // Forgetting the last gains sent makes the next SetControl see a change and write the
        // master gains again.
        m_ulLastMaster[0] = m_ulLastMaster[1] = 0;
        m_ulLastCombined = 0;
    }

    NTSTATUS status = STATUS_SUCCESS;
    // The first call downloads because the constructor sets the pending flag. Later calls with
    // Reload FALSE skip the download and only send the start parameters; a reload with a nonzero
    // State downloads again.
    if (m_ulDownloadPending != 0 || (Reload && State != 0)) {
        BOOLEAN fromCache = FALSE;
        status = Download(&fromCache);
        if (NT_SUCCESS(status)) {
            for (ULONG i = DspImageConfig1; i < DSP_IMAGE_COUNT; ++i) {
                ULONG count = 0;
                BOOLEAN cached = FALSE;
                const ULONG* image = GetImage(i, &count, &cached);
                // A configuration image may be empty, in which case nothing is sent for it. These
                // images follow only a successful start.
                if (count != 0) {
                    m_pAdapter->CS470XXCmd(image, count, TRUE);
                }
            }
        }
        // From here NodeParameter is asked for the After column, so SetControl writes to other
        // addresses than before the download.
        m_ulDownloadPending = 0;
        // A fresh image starts from its defaults: the parameters the driver
        // set go back whether the images came from the cache or the files.
        if (NT_SUCCESS(status) && Reload) {
            status = Restore();
        }
    }
    // A reload ends here, because sending the start values would overwrite the parameters Restore
    // has just put back.
    if (Reload) {
        return status;
    }

    static const DSP_REPLAY_ENTRY kStartParameters[] = {
        {0xF000015A, 1},
        {0xF000015B, 2},
        {0xF000013A, DSP_UNITY_GAIN},
        {0xF000013B, 0},
        {0xF000013C, 0},
        {0xF000013D, DSP_UNITY_GAIN},
        {0xF0000116, DSP_UNITY_GAIN},
        {0xF000011B, DSP_UNITY_GAIN},
    };
    NTSTATUS sent = STATUS_SUCCESS;
    for (const DSP_REPLAY_ENTRY& pair : kStartParameters) {
        sent = SendPair(pair.Address, pair.Value);
    }
    // A failed download takes precedence over the result of the start parameters.
    return NT_SUCCESS(status) ? sent : status;
}

STDMETHODIMP_(VOID) Codec47028::Initialize() {
    FWDownload(FALSE, 0);
}

VOID Codec47028::OnPowerStateChange(ULONG State) {
    if (State != 1) {
        return;
    }
    m_pAdapter->SetUpGpio();
    // State is 1 here, so the reload condition in FWDownload holds and the images are sent again
    // although the pending flag was cleared long before.
    FWDownload(TRUE, State);
}

// ---------------------------------------------------------------- gains

STDMETHODIMP_(ULONG) Codec47028::DbToDspGain(LONG Level) {
    // 0x80000000 stands for silence and has to be caught before it is converted as a number.
    // Levels below -48 dB also give silence, and levels above +12 dB give 0.
    if (static_cast<ULONG>(Level) == 0x80000000) {
        return DSP_SILENCE_GAIN;
    }
    LONGLONG x = LevelUnits(Level);
    if (x < kFirstLevel) {
        return DSP_SILENCE_GAIN;
    }
    if (x > kLastLevel) {
        return 0;
    }
    // The first row whose level is not below x.
    ULONG row = static_cast<ULONG>((x - kFirstLevel + kLevelStep - 1) / kLevelStep);
    return kGainTable.Gain[row];
}

ULONG Codec47028::CoarseGain(LONG Level) {
    if (static_cast<ULONG>(Level) == 0x80000000) {
        return DSP_SILENCE_GAIN;
    }
    // The two constants shift the level down by 30,781,368 units, about 3.08 dB, before the
    // lookup. Silence therefore begins just below -44.92 dB.
    LONGLONG x = LevelUnits(Level) + 120000000 - 150781368;
    if (x < kFirstLevel) {
        return DSP_SILENCE_GAIN;
    }
    // Only every 100th row is used, so gains move in steps of 0.78125 dB. Level 0 becomes
    // -30,781,368; row 5,700 (-34,687,500) is below that, so row 5,800 (-2.6875 dB) is taken. Past
    // row 7,600 the result is 0.
    for (ULONG row = 0; row <= 7600; row += 100) {
        if (RowLevel(row) >= x) {
            return kGainTable.Gain[row];
        }
    }
    return 0;
}

STDMETHODIMP_(NTSTATUS) Codec47028::SetControl(ULONG NodeId, ULONG Channel, LONG Level) {
    // Channel indexes the parameter rows and m_lLastLevel, so this check must come first.
    if (Channel > 1) {
        return STATUS_INVALID_PARAMETER;
    }
    BOOLEAN pending = m_ulDownloadPending != 0;
    ULONG p = NodeParameter(NodeId, Channel, pending);
    if (p == 0) {
        return STATUS_INVALID_PARAMETER;
    }
    m_lLastLevel[Channel] = Level;
    // Levels are signed: the louder side is the greater one (silence,
    // 0x80000000, the least).
    LONG loudest = m_lLastLevel[0] > m_lLastLevel[1] ? m_lLastLevel[0] : m_lLastLevel[1];

    if (p == 0xD7 || p == 0xD8 || p == 0x3E || p == 0x3F) {
        ULONG c = (p == 0xD7 || p == 0x3E) ? 0 : 1;
        ULONG g = CoarseGain(Level);
        NTSTATUS status = STATUS_SUCCESS;
        // Coarse steps map many nearby levels to one gain; comparing with the last one avoids
        // three needless writes while a slider moves.
        if (g != m_ulLastMaster[c]) {
            m_ulLastMaster[c] = g;
            ULONG address = 0xF0000000 | p;
            status = SendPair(address, g);
            if (NT_SUCCESS(status)) {
                // Offsets 4 and 6 reach the parameters of nodes 36 and 38 for the same channel:
                // 0xD7 + 4 = 0xDB and 0xD7 + 6 = 0xDD. The spacing in kRows must be kept for this
                // to work.
                status = SendPair(address + 4, g);
            }
            if (NT_SUCCESS(status)) {
                status = SendPair(address + 6, g);
            }
        }
        // Both channels of node 37's parameter pair get one gain, taken from the louder side, so
        // it can change even when this channel's own gain does not.
        ULONG combined = CoarseGain(loudest);
        if (NT_SUCCESS(status) && combined != m_ulLastCombined) {
            m_ulLastCombined = combined;
            status = SendPair(pending ? 0xF0000040 : 0xF00000D9, combined);
            if (NT_SUCCESS(status)) {
                status = SendPair(pending ? 0xF0000041 : 0xF00000DA, combined);
            }
        }
        return status;
    }

    if (p == 0xC5 || p == 0xC6 || p == 0xCB || p == 0xCC) {
        if (m_pData == NULL) {
            return STATUS_INSUFFICIENT_RESOURCES;
        }
        // The four parameters tested above occur only for nodes 25, 26, 27 and 34, so NodeMode
        // cannot return -1 here. Node 34 on channel 1, for example, has mode 3 and uses
        // Routing[7].
        ULONG mode = static_cast<ULONG>(NodeMode(NodeId));
        DSP_REPLAY_ENTRY& pair = m_pData->Routing[2 * mode + Channel];
        pair.Value = DbToDspGain(Level);
        // The gain is always stored but sent only when its mode is the selected input. Modes share
        // addresses, so sending it for an inactive mode would overwrite the gain of the active
        // one.
        if (m_pData->InputSelect[1] == kInputCodes[mode]) {
            return SendPair(pair.Address, pair.Value);
        }
        return STATUS_SUCCESS;
    }

    return SendPair(0xF0000000 | p, DSP_UNITY_GAIN);
}

VOID Codec47028::UpdateMonitor(ULONG Mode) {
    // The range test must stand before the kInputCodes lookup. A mode that is not the selected
    // input changes nothing on the DSP.
    if (m_pData == NULL || Mode > 3 || m_pData->InputSelect[1] != kInputCodes[Mode]) {
        return;
    }
    // Monitor works as an on/off flag per mode: any nonzero value gives unity gain on both
    // parameters, zero gives silence.
    ULONG v = m_pData->Monitor[Mode] != 0 ? DSP_UNITY_GAIN : DSP_SILENCE_GAIN;
    SendPair(0xF0000114, v);
    SendPair(0xF0000119, v);
}

STDMETHODIMP_(NTSTATUS) Codec47028::SetFormat(PWAVEFORMATEX Format, UCHAR) {
    if (m_bFormatDisabled) {
        return STATUS_SUCCESS;
    }
    ULONG code;
    // Format must not be NULL. Rates not listed, 48,000 among them, use code 0 and are not
    // refused.
    switch (Format->nSamplesPerSec) {
    case 44100:
        code = 1;
        break;
    case 96000:
        code = 4;
        break;
    case 192000:
        code = 12;
        break;
    default:
        code = 0;
        break;
    }
    // RecordCommand keeps no 0x8100 addresses, so this code does not enter the replay table.
    ULONG words[2] = {0x81000003, code};
    m_pAdapter->CS470XXCmd(words, 2, FALSE);
    return STATUS_SUCCESS;
}
