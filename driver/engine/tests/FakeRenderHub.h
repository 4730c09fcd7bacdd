// A render hub and output stream for engine tests: the stream keeps a ring,
// lets the stage render into it on every Write and records what was played.
#pragma once

#include <atomic>
#include <cstring>
#include <vector>

#include "FxInterfaces.h"

class FakeOutputStream final : public IFxAudioSink {
public:
    FakeOutputStream(IFxAudioElement* Element, const WAVEFORMATEX& Format, ULONG RingBytes)
        : m_Element(Element), m_Format(Format), m_Ring(RingBytes, 0) {
        m_Played.reserve(8u << 20);  // recording allocates nothing while blocks run
    }

    STDMETHODIMP_(NTSTATUS) QueryInterface(REFIID, PVOID* Interface) override {
        *Interface = NULL;
        return STATUS_INVALID_PARAMETER;
    }
    STDMETHODIMP_(ULONG) AddRef() override { return ++m_Refs; }
    STDMETHODIMP_(ULONG) Release() override {
        const ULONG refs = --m_Refs;
        if (refs == 0) {
            if (m_Gone != NULL) {
                *m_Gone = true;
            }
            delete this;
        }
        return refs;
    }
    STDMETHODIMP_(NTSTATUS) Start() override {
        m_Started = true;
        return STATUS_SUCCESS;
    }
    STDMETHODIMP_(NTSTATUS) Stop(ULONG) override {
        m_Started = false;
        return STATUS_SUCCESS;
    }
    STDMETHODIMP_(NTSTATUS) Write() override {
        const ULONG old = m_Position;
        const NTSTATUS status = m_Element->FillBlock(m_Ring.data(), ULONG(m_Ring.size()), &m_Position);
        const ULONG bytes = (m_Position + ULONG(m_Ring.size()) - old) % ULONG(m_Ring.size());
        for (ULONG i = 0; m_Record && i < bytes; ++i) {
            m_Played.push_back(m_Ring[(old + i) % m_Ring.size()]);
        }
        m_Queued += bytes / m_Format.nBlockAlign;
        ++m_Writes;
        return status;
    }
    STDMETHODIMP_(NTSTATUS) GetQueued(PULONG Frames) override {
        Drain(m_AutoDrain);
        *Frames = m_Queued;
        return STATUS_SUCCESS;
    }
    STDMETHODIMP_(NTSTATUS) SetWritePosition(ULONG) override { return STATUS_SUCCESS; }
    STDMETHODIMP_(BOOL) HasRoom(ULONG) override { return TRUE; }

    // The device plays Frames frames.
    void Drain(ULONG Frames) { m_Queued = m_Queued > Frames ? m_Queued - Frames : 0; }

    IFxAudioElement* m_Element;
    WAVEFORMATEX m_Format;
    std::vector<UCHAR> m_Ring;
    std::vector<UCHAR> m_Played;
    ULONG m_Position = 0;
    ULONG m_Queued = 0;
    ULONG m_Writes = 0;
    ULONG m_AutoDrain = 0;  // frames the device plays between two queries
    bool m_Started = false;
    bool* m_Gone = NULL;
    bool m_Record = true;
    std::atomic<ULONG> m_Refs{0};
};

class FakeRenderHub : public IRenderHub {
public:
    STDMETHODIMP_(NTSTATUS) QueryInterface(REFIID, PVOID* Interface) override {
        *Interface = NULL;
        return STATUS_INVALID_PARAMETER;
    }
    STDMETHODIMP_(ULONG) AddRef() override { return 1; }
    STDMETHODIMP_(ULONG) Release() override { return 1; }

    STDMETHODIMP_(NTSTATUS)
    HandleEngineRequest(ULONG Request, IFxAudioSink** Sink, PUNKNOWN Element, PWAVEFORMATEX Format) override {
        ++m_Requests;
        if (Request != 1) {
            return STATUS_NOT_IMPLEMENTED;
        }
        if (m_RefuseOpen || (m_Stream != NULL && !m_StreamGone)) {
            return STATUS_UNSUCCESSFUL;
        }
        IFxAudioElement* element = NULL;
        if (Element->QueryInterface(IID_IFxAudioElement, reinterpret_cast<PVOID*>(&element)) != 0) {
            return STATUS_UNSUCCESSFUL;
        }
        m_Format = *Format;
        const ULONG block = Format->nBlockAlign;
        const ULONG ringBytes =
            m_RingBytes != 0 ? m_RingBytes
                             : (Format->nSamplesPerSec >= 11025 ? Format->nSamplesPerSec / 11025 : 1) * block * 512;
        m_Stream = new FakeOutputStream(element, *Format, ringBytes);
        m_StreamGone = false;
        m_Stream->m_Gone = &m_StreamGone;
        m_Stream->m_AutoDrain = m_AutoDrain;
        if (m_AutoDrain != 0) {
            m_Stream->m_Played.clear();
            m_Stream->m_Played.shrink_to_fit();  // not recorded in long runs
            m_Stream->m_Record = false;
        }
        *Sink = m_Stream;
        element->SetSink(m_Stream);  // the stage keeps the one reference
        element->Release();
        return STATUS_SUCCESS;
    }
    STDMETHODIMP_(NTSTATUS) NotifyConfiguration(ULONG Code) override {
        m_Codes.push_back(Code);
        return m_RefuseNotify ? STATUS_UNSUCCESSFUL : STATUS_SUCCESS;
    }
    STDMETHODIMP_(NTSTATUS) ProcessTick() override { return STATUS_SUCCESS; }

    FakeOutputStream* Stream() { return m_StreamGone ? NULL : m_Stream; }

    FakeOutputStream* m_Stream = NULL;
    bool m_StreamGone = true;
    bool m_RefuseOpen = false;
    bool m_RefuseNotify = false;
    ULONG m_RingBytes = 0;
    ULONG m_AutoDrain = 0;
    ULONG m_Requests = 0;
    WAVEFORMATEX m_Format = {};
    std::vector<ULONG> m_Codes;
};
