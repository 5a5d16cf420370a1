/*
 * Describes the legacy records purely as compile-time data: there is no run-time state, and
 * nothing here registers anything by itself. The data is layered. Each member array is viewed by
 * one entry of kRecords, which adds the record's name, and kRegistrationRuns then picks entries of
 * kRecords by position, some of them twice. Because the runs hold bare indices, the order of
 * kRecords matters in two ways: a nested record must stand before the records that use it, and
 * moving an entry changes what the runs select. The static_asserts at the end tie the two totals
 * together, so a changed count stops the build.
 */
#pragma once
// The legacy record schemas: the 32 record types whose samples shape metadata
// loaded into variants, one constexpr row per member (name, kind or nested
// record, default), and the order in which they are registered at load.
//
// Names are exact, misspellings included: they are the item names of stored
// files. A row's runtype is a value kind ("zx_int32", "double", "bool",
// "CZxStringW", "CZxByteArray", "CZxListVariant", ...) or a record registered
// earlier, whose member is then a clone of that record's sample with all its
// defaults. The default column counts for numbers and bool only; strings, byte
// arrays and lists start empty (see CZxRunTypeRegistry.h for how a row becomes a
// member). Some members that read like flags are zx_int32 on purpose (bStitch,
// bValid, bMergeCameras, bWaitForHMX, bAskForFilter): stored files carry them so.

#include <cstddef>
#include <iterator>
#include <span>

#include "tov/legacy/CZxRunTypeRegistry.h"

namespace TovLegacy {
namespace LegacySchemas {

// RZxIPoint
inline constexpr SZxRunTypeMember kIPoint[] = {
    {L"x", "zx_int32", 0},
    {L"y", "zx_int32", 0},
};
// RZxDPoint
inline constexpr SZxRunTypeMember kDPoint[] = {
    {L"x", "double", 0.0},
    {L"y", "double", 0.0},
};
// RZxDSize
inline constexpr SZxRunTypeMember kDSize[] = {
    {L"cx", "double", 0.0},
    {L"cy", "double", 0.0},
};
// RZxISize
inline constexpr SZxRunTypeMember kISize[] = {
    {L"cx", "zx_int32", 0},
    {L"cy", "zx_int32", 0},
};
// RZxIRect
inline constexpr SZxRunTypeMember kIRect[] = {
    {L"left", "zx_int32", 0},
    {L"top", "zx_int32", 0},
    {L"right", "zx_int32", 0},
    {L"bottom", "zx_int32", 0},
};
// RZxDRect
inline constexpr SZxRunTypeMember kDRect[] = {
    {L"left", "double", 0.0},
    {L"top", "double", 0.0},
    {L"right", "double", 0.0},
    {L"bottom", "double", 0.0},
};
// RZxExperiment.RZxExpAutoFocus
inline constexpr SZxRunTypeMember kExpAutoFocus[] = {
    {L"eType", "zx_uint32", 0},
    {L"dStep", "double", 1.0},
    {L"dRange", "double", 0.0},
    {L"dPrecision", "double", 0.0},
    {L"dSpeed", "double", 0.0},
    {L"dOffset", "double", 0.0},
    {L"aFocusPlane", "CZxListVariant", 0},
    {L"uiFlags", "zx_uint32", 0},
    {L"iFocusCriterion", "zx_int32", 0},
    {L"sZDrive", "CZxStringW", 0},
    {L"wszOptConf", "CZxStringW", 0},
    {L"wszPreferedAFChannel", "CZxStringW", 0},
};
// RZxExperiment.RZxExpTimeLoop
inline constexpr SZxRunTypeMember kExpTimeLoop[] = {
    {L"uiCount", "zx_uint32", 0},
    {L"dStart", "double", 0.0},
    {L"dPeriod", "double", 0.0},
    {L"dDuration", "double", 0.0},
    {L"dMinPeriodDiff", "double", 0.0},
    {L"dMaxPeriodDiff", "double", 0.0},
    {L"dAvgPeriodDiff", "double", 0.0},
    {L"wsPhaseName", "CZxStringW", 0},
    {L"sAutoFocusBeforePeriod", "RZxExperiment.RZxExpAutoFocus", 0},
    {L"sAutoFocusBeforeCapture", "RZxExperiment.RZxExpAutoFocus", 0},
    {L"uiLoopType", "zx_uint32", 0},
    {L"uiGroup", "zx_uint32", 0},
    {L"uiStimulationCount", "zx_uint32", 0},
    {L"uiTreatment", "zx_uint32", 0},
    {L"dIncubationDuration", "double", -1.0},
    {L"bDurationPref", "bool", false},
    {L"pIncubationData", "CZxByteArray", 0},
    {L"wsInterfaceName", "CZxStringW", 0},
};
// RZxExperiment.RZxExpNETimeLoop
inline constexpr SZxRunTypeMember kExpNETimeLoop[] = {
    {L"uiCount", "zx_uint32", 0},
    {L"uiPeriodCount", "zx_uint32", 0},
    {L"pPeriod", "CZxListVariant", 0},
    {L"pSubLoops", "CZxListVariant", 0},
    {L"sAutoFocusBeforePeriod", "RZxExperiment.RZxExpAutoFocus", 0},
    {L"sAutoFocusBeforeCapture", "RZxExperiment.RZxExpAutoFocus", 0},
    {L"szCommandBeforePeriod", "CZxListVariant", 0},
    {L"szCommandAfterPeriod", "CZxListVariant", 0},
    {L"pPeriodValid", "CZxListVariant", 0},
};
// RZxExperiment.RZxExpXYPosLoop
inline constexpr SZxRunTypeMember kExpXYPosLoop[] = {
    {L"uiCount", "zx_uint32", 0},
    {L"dPosX", "CZxListVariant", 0},
    {L"dPosY", "CZxListVariant", 0},
    {L"bUseZ", "bool", false},
    {L"dPosZ", "CZxListVariant", 0},
    {L"dHMXOffset", "CZxListVariant", 0},
    {L"sAutoFocusBeforeCapture", "RZxExperiment.RZxExpAutoFocus", 0},
    {L"pPosName", "CZxListVariant", 0},
    {L"sZDevice", "CZxStringW", 0},
    {L"bRelativeXY", "bool", false},
    {L"dReferenceX", "double", 0.0},
    {L"dReferenceY", "double", 0.0},
    {L"bRedefineAfterHMX", "bool", false},
    {L"bRedefineAfterAutoFocus", "bool", false},
    {L"bKeepHMXOn", "bool", false},
    {L"bSplitMultipoints", "bool", false},
    {L"bUseAFPlane", "bool", false},
};
// RZxExperiment.RZxExpXYDiscrLoop
inline constexpr SZxRunTypeMember kExpXYDiscrLoop[] = {
    {L"uiCount", "zx_uint32", 0},          {L"uiRow", "CZxListVariant", 0},
    {L"uiCol", "CZxListVariant", 0},       {L"bUseZ", "bool", false},
    {L"dPosZ", "CZxListVariant", 0},       {L"uiLargeImageRows", "zx_uint32", 1},
    {L"uiLargeImageCols", "zx_uint32", 1},
};
// RZxExperiment.RZxExpZStackLoop
inline constexpr SZxRunTypeMember kExpZStackLoop[] = {
    {L"uiCount", "zx_uint32", 0},
    {L"dZLow", "double", 0.0},
    {L"dZLowHMXOffset", "double", 0.0},
    {L"dZHigh", "double", 0.0},
    {L"dZHighHMXOffset", "double", 0.0},
    {L"dZHome", "double", 0.0},
    {L"dZStep", "double", -1.0},
    {L"bAbsolute", "bool", false},
    {L"bTriggeredPiezo", "bool", false},
    {L"iType", "zx_int32", 0},
    {L"bZInverted", "bool", false},
    {L"dReferencePosition", "double", 0.0},
    {L"dTIRFPosition", "double", 0.0},
    {L"dTIRFHMXOffset", "double", -1.0},
    {L"bTIRF", "bool", false},
    {L"sZDevice", "CZxStringW", 0},
    {L"sCommandBeforeCapture", "CZxStringW", 0},
    {L"sCommandAfterCapture", "CZxStringW", 0},
};
// RZxExperiment.RZxExpPolarLoop
inline constexpr SZxRunTypeMember kExpPolarLoop[] = {
    {L"uiCount", "zx_uint32", 0},
    {L"dAngleStart", "double", 0.0},
    {L"dAngleFinish", "double", 0.0},
    {L"bSceneRotates", "bool", false},
};
// RZxOFSpectrumPoint
inline constexpr SZxRunTypeMember kOFSpectrumPoint[] = {
    {L"eType", "zx_uint32", 0},
    {L"uiWavelength", "zx_uint32", 0},
    {L"dWavelength", "double", 0.0},
    {L"dTValue", "double", 0.0},
};
// RZxOpticalFilterSpectrum
inline constexpr SZxRunTypeMember kOpticalFilterSpectrum[] = {
    {L"uiCount", "zx_uint32", 0},
    {L"pPoint", "CZxListVariant", 0},
    {L"bPoints", "bool", false},
};
// RZxOpticalFilter
inline constexpr SZxRunTypeMember kOpticalFilter[] = {
    {L"m_sName", "CZxStringW", 0},
    {L"m_ePlacement", "zx_uint32", 0},
    {L"m_eNature", "zx_uint32", 0},
    {L"m_eSpctType", "zx_uint32", 0},
    {L"m_uiColor", "zx_uint32", 0},
    {L"m_ExcitationSpectrum", "RZxOpticalFilterSpectrum", 0},
    {L"m_EmissionSpectrum", "RZxOpticalFilterSpectrum", 0},
    {L"m_MirrorSpectrum", "RZxOpticalFilterSpectrum", 0},
    {L"m_wcJqName", "CZxStringW", 0},
};
// RZxOpticalFilterPath
inline constexpr SZxRunTypeMember kOpticalFilterPath[] = {
    {L"m_sDescr", "CZxStringW", 0},
    {L"m_uiCount", "zx_uint32", 0},
    {L"m_pFilter", "CZxListVariant", 0},
};
// RZxFluorescentProbe
inline constexpr SZxRunTypeMember kFluorescentProbe[] = {
    {L"m_sName", "CZxStringW", 0},
    {L"m_uiColor", "zx_uint32", 0},
    {L"m_ExcitationSpectrum", "RZxOpticalFilterSpectrum", 0},
    {L"m_EmissionSpectrum", "RZxOpticalFilterSpectrum", 0},
};
// RZxCameraSetting
inline constexpr SZxRunTypeMember kCameraSetting[] = {
    {L"sCameraName", "CZxStringW", 0},
    {L"dExposure", "double", 0.0},
    {L"iOffset", "zx_int32", 0},
    {L"dGain", "double", 1.0},
    {L"dGamma", "double", 1.0},
    {L"dExposureRed", "double", 0.0},
    {L"iOffsetRed", "zx_int32", 0},
    {L"dGainRed", "double", 1.0},
    {L"dGammaRed", "double", 1.0},
    {L"dExposureGreen", "double", 0.0},
    {L"iOffsetGreen", "zx_int32", 0},
    {L"dGainGreen", "double", 1.0},
    {L"dGammaGreen", "double", 1.0},
    {L"dExposureBlue", "double", 0.0},
    {L"iOffsetBlue", "zx_int32", 0},
    {L"dGainBlue", "double", 1.0},
    {L"dGammaBlue", "double", 1.0},
    {L"sCameraFormatName", "CZxStringW", 0},
    {L"dCamChipSizeX", "double", 0.0},
    {L"dCamChipSizeY", "double", 0.0},
    {L"uiCamPxlCountX", "zx_uint32", 0},
    {L"uiCamPxlCountY", "zx_uint32", 0},
    {L"dCamBinningX", "double", 1.0},
    {L"dCamBinningY", "double", 1.0},
    {L"rcCamChipSrc", "RZxIRect", 0},
    {L"bFlippedUpDown", "bool", false},
    {L"bFlippedLeftRight", "bool", false},
    {L"sSpecSettings", "CZxStringW", 0},
};
// RZxPicturePlaneDesc
inline constexpr SZxRunTypeMember kPicturePlaneDesc[] = {
    {L"uiCompCount", "zx_uint32", 0},
    {L"sOpticalConfigName", "CZxStringW", 0},
    {L"sOpticalConfigFull", "CZxListVariant", 0},
    {L"eModality", "zx_uint32", 0},
    {L"pFluorescentProbe", "RZxFluorescentProbe", 0},
    {L"pFilterPath", "RZxOpticalFilterPath", 0},
    {L"sCameraSetting", "RZxCameraSetting", 0},
    {L"dLampVoltage", "double", 0.0},
    {L"dFadingCorr", "double", 0.0},
    {L"uiColor", "zx_uint32", 0},
    {L"sDescription", "CZxStringW", 0},
};
// RZxPicturePlaneDescV1_1
inline constexpr SZxRunTypeMember kPicturePlaneDescV1_1[] = {
    {L"uiCompCount", "zx_uint32", 0},
    {L"sOpticalConfigName", "CZxStringW", 0},
    {L"sOpticalConfigFull", "CZxListVariant", 0},
    {L"eModality", "zx_uint32", 0},
    {L"pFluorescentProbe", "RZxFluorescentProbe", 0},
    {L"pFilterPath", "RZxOpticalFilterPath", 0},
    {L"sCameraSetting", "RZxCameraSetting", 0},
    {L"dLampVoltage", "double", 0.0},
    {L"dFadingCorr", "double", 0.0},
    {L"uiColor", "zx_uint32", 0},
    {L"sDescription", "CZxStringW", 0},
    {L"dAcqTime", "double", -1.0},
};
// RZxPicturePlaneDescV1_2
inline constexpr SZxRunTypeMember kPicturePlaneDescV1_2[] = {
    {L"uiCompCount", "zx_uint32", 0},
    {L"uiSampleIndex", "zx_uint32", 0},
    {L"uiModalityMask", "zx_uint64", 0},
    {L"pFluorescentProbe", "RZxFluorescentProbe", 0},
    {L"pFilterPath", "RZxOpticalFilterPath", 0},
    {L"dLampVoltage", "double", 0.0},
    {L"dFadingCorr", "double", 0.0},
    {L"uiColor", "zx_uint32", 0},
    {L"sDescription", "CZxStringW", 0},
    {L"dAcqTime", "double", -1.0},
    {L"dPinholeDiameter", "double", -1.0},
    {L"iChannelSeriesIndex", "zx_int32", -1},
};
// RZxPicturePlanes
inline constexpr SZxRunTypeMember kPicturePlanes[] = {
    {L"uiCount", "zx_uint32", 0},       {L"uiCompCount", "zx_uint32", 0},
    {L"sPlane", "CZxListVariant", 0},   {L"sPlaneNew", "CZxListVariant", 0},
    {L"uiSampleCount", "zx_uint32", 0}, {L"sSampleSetting", "CZxListVariant", 0},
    {L"sDescription", "CZxStringW", 0}, {L"eRepresentation", "zx_uint32", 0},
};
// RZxSampleSettings
inline constexpr SZxRunTypeMember kSampleSettings[] = {
    {L"sOpticalConfigs", "CZxListVariant", 0},
    {L"dExposureTime", "double", -1.0},
    {L"dScalingToIntensity", "double", -1.0},
    {L"pCameraSetting", "CZxListVariant", 0},
    {L"uiModeFQ", "zx_uint32", 0},
    {L"sSpecSettings", "CZxStringW", 0},
    {L"pDeviceSetting", "CZxListVariant", 0},
    {L"pObjectiveSetting", "CZxListVariant", 0},
    {L"eRepresentation", "zx_uint32", 0},
    {L"baScanArea", "CZxByteArray", 0},
    {L"matCameraToStage", "CZxListVariant", 0},
    {L"dRelayLensZoom", "double", 1.0},
};
// RZxExperiment.RZxExpSpectLoop
inline constexpr SZxRunTypeMember kExpSpectLoop[] = {
    {L"uiCount", "zx_uint32", 0},
    {L"pPlaneDesc", "CZxListVariant", 0},
    {L"pPlanes", "RZxPicturePlanes", 0},
    {L"pAutoFocus", "CZxListVariant", 0},
    {L"szCommandBeforeCapture", "CZxListVariant", 0},
    {L"szCommandAfterCapture", "CZxListVariant", 0},
    {L"bMergeCameras", "zx_int32", 0},
    {L"bWaitForHMX", "zx_int32", 0},
    {L"bAskForFilter", "zx_int32", 0},
    {L"iOffsetReference", "zx_int32", 0},
    {L"pZStackPos", "CZxListVariant", 0},
    {L"pdOffset", "CZxListVariant", 0},
};
// RZxExperiment.RZxExpCustomLoop
inline constexpr SZxRunTypeMember kExpCustomLoop[] = {
    {L"uiCount", "zx_uint32", 0},
    {L"wsDescription", "CZxStringW", 0},
};
// RZxExperiment.RZxLIDesc
inline constexpr SZxRunTypeMember kLIDesc[] = {
    {L"iMethod", "zx_int32", 0},
    {L"iXFields", "zx_int32", 2},
    {L"iYFields", "zx_int32", 2},
    {L"dXmm", "double", 1.0},
    {L"dYmm", "double", 1.0},
    {L"bStitch", "zx_int32", 1},
    {L"bValid", "zx_int32", 1},
    {L"bControlShutter", "bool", true},
    {L"bProgressive", "bool", false},
    {L"bUseAFPlane", "bool", false},
    {L"dOverlap", "double", 15.0},
    {L"dWaitAfterMove", "double", -10.0},
    {L"uiOrder", "zx_uint32", 4294967295},
    {L"uiStitchingChannel", "zx_uint32", 0},
    {L"sPattern", "CZxStringW", 0},
    {L"sCamera", "CZxStringW", 0},
    {L"sAutoFocusBeforeCapture", "RZxExperiment.RZxExpAutoFocus", 0},
    {L"wsCommandBeforeCapture", "CZxStringW", 0},
    {L"wsCommandAfterCapture", "CZxStringW", 0},
};
// RZxExperiment
inline constexpr SZxRunTypeMember kExperiment[] = {
    {L"eType", "zx_uint32", 0},
    {L"wsApplicationDesc", "CZxStringW", 0},
    {L"wsUserDesc", "CZxStringW", 0},
    {L"aMeasProbesBase64", "CZxByteArray", 0},
    {L"wsCameraName", "CZxStringW", 0},
    {L"uLoopPars", "CZxListVariant", 0},
    {L"pItemValid", "CZxListVariant", 0},
    {L"sAutoFocusBeforeLoop", "RZxExperiment.RZxExpAutoFocus", 0},
    {L"wsCommandBeforeLoop", "CZxStringW", 0},
    {L"wsCommandBeforeCapture", "CZxStringW", 0},
    {L"wsCommandAfterCapture", "CZxStringW", 0},
    {L"wsCommandAfterLoop", "CZxStringW", 0},
    {L"bControlShutter", "bool", true},
    {L"bUseHMX", "bool", false},
    {L"bUseWatterSupply", "bool", true},
    {L"bUseHWSequencer", "bool", false},
    {L"bUseJqRecipe", "bool", false},
    {L"bUseIntenzityCorrection", "bool", false},
    {L"bKeepObject", "bool", false},
    {L"uiRepeatCount", "zx_uint32", 0},
    {L"ppNextLevelEx", "CZxListVariant", 0},
    {L"bControlLight", "bool", false},
    {L"pLargeImage", "CZxListVariant", 0},
    {L"pLargeImageEx", "CZxListVariant", 0},
    {L"pKQExperiment", "CZxListVariant", 0},
    {L"pRecordedData", "CZxListVariant", 0},
    {L"pExternalData", "CZxListVariant", 0},
    {L"sParallelExperiment", "CZxListVariant", 0},
};
// RZxPictureMetadata.RZxPictureMetadata
inline constexpr SZxRunTypeMember kPictureMetadataValue[] = {
    {L"wsName", "CZxStringW", 0},
    {L"uiIntepretation", "zx_uint32", 0},
    {L"dValue", "double", 0.0},
};
// RZxPictureMetadata
inline constexpr SZxRunTypeMember kPictureMetadata[] = {
    {L"dTimeMSec", "double", 0.0},
    {L"dTimeAbsolute", "double", 0.0},
    {L"eTimeSource", "zx_int32", 0},
    {L"dXPos", "double", 0.0},
    {L"dYPos", "double", 0.0},
    {L"uiRow", "zx_uint32", 0},
    {L"uiCol", "zx_uint32", 0},
    {L"dZPos", "double", 0.0},
    {L"bZPosAbsolute", "bool", true},
    {L"dAngle", "double", 0.0},
    {L"sPicturePlanes", "RZxPicturePlanes", 0},
    {L"sCameraSetting", "RZxCameraSetting", 0},
    {L"dTemperK", "double", 0.0},
    {L"dCalibration", "double", 0.0},
    {L"dAspect", "double", 0.0},
    {L"bCalibrated", "bool", false},
    {L"wsObjectiveName", "CZxStringW", 0},
    {L"dObjectiveMag", "double", 1.0},
    {L"dObjectiveNA", "double", 1.0},
    {L"dRefractIndex1", "double", 1.0},
    {L"dRefractIndex2", "double", 1.0},
    {L"dPinholeRadius", "double", 0.0},
    {L"dZoom", "double", 1.0},
    {L"dProjectiveMag", "double", 1.0},
    {L"pPhysicalVar", "CZxListVariant", 0},
    {L"uiPhysicalVarCount", "zx_uint32", 0},
    {L"wsCustomData", "CZxStringW", 0},
    {L"ePictureXAxis", "zx_int32", 0},
    {L"ePictureYAxis", "zx_int32", 1},
    {L"dTimeAxisCalibration", "double", 0.0},
    {L"dZAxisCalibration", "double", 0.0},
    {L"dStgLgCT11", "double", 1.0},
    {L"dStgLgCT12", "double", 0.0},
    {L"dStgLgCT21", "double", 0.0},
    {L"dStgLgCT22", "double", 1.0},
};
// RZxExperimentEvent
inline constexpr SZxRunTypeMember kExperimentEvent[] = {
    {L"dTime", "double", 0.0},    {L"eMeaning", "zx_uint32", 0}, {L"wsDescription", "CZxStringW", 0},
    {L"wsData", "CZxStringW", 0}, {L"uiID", "zx_uint32", 0},     {L"pStimulation", "CZxListVariant", 0},
};
// RZxExperimentRecord
inline constexpr SZxRunTypeMember kExperimentRecord[] = {
    {L"wsNotes", "CZxStringW", 0},
    {L"pFirstEvent", "CZxListVariant", 0},
};

// Binds a record's name to its member rows. The name is spelled in two places and in two widths:
// wide here, and narrow in the runtype column of each row that nests the record. RZxIRect, for
// instance, is L"RZxIRect" in kRecords and "RZxIRect" in the rcCamChipSrc row of kCameraSetting.
// Nothing in these tables compares the two spellings, so a rename has to touch both. The struct
// owns neither part: it holds a pointer and a view, which keeps it a literal type that can sit in
// a constexpr table.
struct SZxRecordSchema {
    // Points at a string literal, so it stays valid for the whole run and is never freed. A dot is
    // simply part of the name: "RZxPictureMetadata.RZxPictureMetadata" (index 28, three members)
    // and "RZxPictureMetadata" (index 29) are two separate records with different rows, and
    // shortening the first to its last part would make it collide with the second.
    const wchar_t* name;
    // Views the member array without copying it. The arrays are inline constexpr objects at
    // namespace scope and therefore have static storage, so the view cannot outlive them; a schema
    // built over a local array would lose that guarantee. The length comes from the array type, so
    // adding a row to, say, kIPoint turns a span of 2 into a span of 3 with no count to edit
    // elsewhere. Rows keep the order in which the array lists them.
    std::span<const SZxRunTypeMember> members;
};

// Every nested record precedes its first use: a member is a copy of the sample
// that exists when the member is built.
inline constexpr SZxRecordSchema kRecords[] = {
    {L"RZxIPoint", kIPoint},
    {L"RZxDPoint", kDPoint},
    {L"RZxDSize", kDSize},
    {L"RZxISize", kISize},
    {L"RZxIRect", kIRect},
    {L"RZxDRect", kDRect},
    {L"RZxExperiment.RZxExpAutoFocus", kExpAutoFocus},
    {L"RZxExperiment.RZxExpTimeLoop", kExpTimeLoop},
    {L"RZxExperiment.RZxExpNETimeLoop", kExpNETimeLoop},
    {L"RZxExperiment.RZxExpXYPosLoop", kExpXYPosLoop},
    {L"RZxExperiment.RZxExpXYDiscrLoop", kExpXYDiscrLoop},
    {L"RZxExperiment.RZxExpZStackLoop", kExpZStackLoop},
    {L"RZxExperiment.RZxExpPolarLoop", kExpPolarLoop},
    {L"RZxOFSpectrumPoint", kOFSpectrumPoint},
    {L"RZxOpticalFilterSpectrum", kOpticalFilterSpectrum},
    {L"RZxOpticalFilter", kOpticalFilter},
    {L"RZxOpticalFilterPath", kOpticalFilterPath},
    {L"RZxFluorescentProbe", kFluorescentProbe},
    {L"RZxCameraSetting", kCameraSetting},
    {L"RZxPicturePlaneDesc", kPicturePlaneDesc},
    {L"RZxPicturePlaneDescV1_1", kPicturePlaneDescV1_1},
    {L"RZxPicturePlaneDescV1_2", kPicturePlaneDescV1_2},
    {L"RZxPicturePlanes", kPicturePlanes},
    {L"RZxSampleSettings", kSampleSettings},
    {L"RZxExperiment.RZxExpSpectLoop", kExpSpectLoop},
    {L"RZxExperiment.RZxExpCustomLoop", kExpCustomLoop},
    {L"RZxExperiment.RZxLIDesc", kLIDesc},
    {L"RZxExperiment", kExperiment},
    {L"RZxPictureMetadata.RZxPictureMetadata", kPictureMetadataValue},
    {L"RZxPictureMetadata", kPictureMetadata},
    {L"RZxExperimentEvent", kExperimentEvent},
    {L"RZxExperimentRecord", kExperimentRecord},
};
// Taken from the array itself, so it follows each added or removed entry. Valid positions in
// kRecords run from 0 to kRecordCount - 1, which is 0 to 31 at present, while the value 32 can
// serve only as the exclusive end of a run.
inline constexpr size_t kRecordCount = std::size(kRecords);

// Registrations as half-open runs of kRecords: all 32 in order, then the loop,
// optics, camera, plane, sample and experiment records once more (an identical
// definition, accepted without change), then the two event records once more.
struct SZxRegistrationRun {
    // Position in kRecords of the first record in the run, counted from 0. It must not be greater
    // than end, because the length is found by unsigned subtraction.
    size_t first;
    // Position one past the last record in the run, so {30, 32} covers indices 30 and 31. It may
    // equal kRecordCount but never exceed it, or the run would reach beyond the table.
    size_t end;
};
// The first run has to stay first, because it alone covers the whole table in dependency order.
// The second starts at index 6, RZxExperiment.RZxExpAutoFocus, and ends with index 27,
// RZxExperiment; it can leave out the six point, size and rectangle records although
// RZxCameraSetting (18) nests RZxIRect (4), since the first run has already dealt with that one.
// Indices 28 and 29, the two picture metadata records, fall between the second and third runs and
// so appear once only. Inserting or moving an entry of kRecords shifts these positions, and the
// bounds must then be worked out again.
inline constexpr SZxRegistrationRun kRegistrationRuns[] = {{0, 32}, {6, 28}, {30, 32}};

// Counts registrations, not distinct records: a record that lies in two runs is counted twice,
// which is why the result is larger than kRecordCount. It reads only the run bounds and never
// looks into kRecords, so it cannot tell whether a bound lies inside the table. Being constexpr,
// it can be evaluated by the static_assert below, and it also gives a caller the total without a
// second hand-kept number.
constexpr size_t RegistrationCount() {
    size_t count = 0;
    // A half-open run has end - first entries, with no correction by one. With the present runs
    // the sum goes 32 - 0 = 32, then 28 - 6 = 22 more for 54, then 32 - 30 = 2 more for 56. Both
    // operands are size_t, so a run whose end lay below its first would wrap round to a huge
    // number instead of giving a negative length; an empty run with equal bounds adds 0.
    for (const SZxRegistrationRun& run : kRegistrationRuns) count += run.end - run.first;
    return count;
}
// Stops the build when a record is added or dropped, as a reminder that the literal bounds in
// kRegistrationRuns depend on the size and order of the table. Only the count is compared. Suppose
// a new record were inserted at index 3 and this number raised to 33: the run {6, 28} would still
// be 22 long but would now begin with RZxDRect and end before RZxExperiment. The run bounds
// therefore need to be checked by hand along with this number.
static_assert(kRecordCount == 32);
// Fixes the total length of the runs, 32 + 22 + 2. It notices a run that was lengthened,
// shortened, added or removed, but not one that was shifted with its length unchanged: {7, 29} in
// place of {6, 28} would also give 56. A deliberate change of the sequence has to change this
// number in the same step.
static_assert(RegistrationCount() == 56);

}  // namespace LegacySchemas
}  // namespace TovLegacy
