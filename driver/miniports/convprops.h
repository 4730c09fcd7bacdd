// The converter pair's property handlers, which its filter descriptors name.
#pragma once

#include <ntddk.h>
#include <portcls.h>

// The wave filter's volume, sample-rate and DAC nodes.
NTSTATUS ConverterWaveVolumeHandler(PPCPROPERTY_REQUEST Request);
NTSTATUS ConverterWaveRateHandler(PPCPROPERTY_REQUEST Request);
NTSTATUS ConverterCpuResourcesHandler(PPCPROPERTY_REQUEST Request);
NTSTATUS ConverterSpeakerConfigHandler(PPCPROPERTY_REQUEST Request);
// The topology filter's volume and mute nodes.
NTSTATUS ConverterTopoVolumeHandler(PPCPROPERTY_REQUEST Request);
NTSTATUS ConverterTopoMuteHandler(PPCPROPERTY_REQUEST Request);
NTSTATUS ConverterTopoCpuResourcesHandler(PPCPROPERTY_REQUEST Request);
// The private set: the device record, the parameter nodes and the versions.
NTSTATUS ConverterDeviceInfoHandler(PPCPROPERTY_REQUEST Request);
NTSTATUS ConverterNodeHandler(PPCPROPERTY_REQUEST Request);
NTSTATUS ConverterVersionHandler(PPCPROPERTY_REQUEST Request);
