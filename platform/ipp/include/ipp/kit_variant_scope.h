// Runs a scope on a chosen processor variant of the kit and puts back the one
// in force after it; the test harnesses run each variant's kernels this way.
#pragma once

#include "ipp/kit.h"

class KitCpuVariantScope {
public:
    explicit KitCpuVariantScope(KitCpuVariant Variant) : m_Saved(GetCpuVariant()), m_Status(SetCpuVariant(Variant)) {}
    ~KitCpuVariantScope() { SetCpuVariant(m_Saved); }
    KitCpuVariantScope(const KitCpuVariantScope&) = delete;
    KitCpuVariantScope& operator=(const KitCpuVariantScope&) = delete;

    // KIT_STS_CPU_ERR when the processor lacks the variant (nothing changed).
    KitStatus Status() const { return m_Status; }

private:
    KitCpuVariant m_Saved;
    KitStatus m_Status;
};
