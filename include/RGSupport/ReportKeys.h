// The keys of a report record, its items and its property definitions,
// and the manifest keys that a reporter package declares.
#pragma once

#include <string_view>

namespace rg::keys {

// Top level of a record.
inline constexpr std::string_view kDataType = "_dataType";
inline constexpr std::string_view kParentDataType = "_parentDataType";
inline constexpr std::string_view kDetailLevel = "_detailLevel";
inline constexpr std::string_view kVersionInfo = "_versionInfo";
inline constexpr std::string_view kItems = "_items";
inline constexpr std::string_view kProperties = "_properties";
inline constexpr std::string_view kTimeStamp = "_timeStamp";
inline constexpr std::string_view kCommandLineArguments = "_RGCommandLineArguments";
inline constexpr std::string_view kCompletionInterval = "_RGCompletionInterval";
inline constexpr std::string_view kExceptionDescription = "_RGExceptionDescription";
inline constexpr std::string_view kTerminationStatus = "_RGTerminationStatus";
inline constexpr std::string_view kResponseTime = "_RGResponseTime";
// Why a record has no items ("_RGEmptyReason", one of the codes below), the
// seconds after which its run was stopped ("_RGTimeout"), and the facts,
// English names such as "memory modules", that a privileged run would add
// ("_RGNeedsRoot"; a record with items may carry it too).
inline constexpr std::string_view kEmptyReason = "_RGEmptyReason";
inline constexpr std::string_view kTimeout = "_RGTimeout";
inline constexpr std::string_view kNeedsRoot = "_RGNeedsRoot";
inline constexpr std::string_view kReasonTimedOut = "timedOut";
inline constexpr std::string_view kReasonCrashed = "crashed";     // the run ended with "_RGTerminationStatus"
inline constexpr std::string_view kReasonFailed = "failed";       // a reporter threw, or the output was unusable
inline constexpr std::string_view kReasonNeedsRoot = "needsRoot";
inline constexpr std::string_view kReasonNotPresent = "notPresent";  // the reporters looked and found nothing
// The detail level of the document that saved the record: a record's own
// "_detailLevel" is its data type's listing level, which says nothing of
// the level its properties were filtered at.
inline constexpr std::string_view kSavedDetailLevel = "_RGSavedDetailLevel";

// Items and units.
inline constexpr std::string_view kName = "_name";

// Settings of a property definition ("_detailLevel" doubles as the lower limit).
inline constexpr std::string_view kOrder = "_order";
inline constexpr std::string_view kMaxDetailLevel = "_maxDetailLevel";
inline constexpr std::string_view kDeprecated = "_deprecated";
inline constexpr std::string_view kIsByteSize = "_isByteSize";
inline constexpr std::string_view kSuppressLocalization = "_suppressLocalization";
inline constexpr std::string_view kIsURL = "_isURL";
inline constexpr std::string_view kURLLinkText = "_urlLinkText";
inline constexpr std::string_view kIsAction = "_isAction";
inline constexpr std::string_view kIsWarning = "_isWarning";
// Our own: the value is the machine's text (a version, a serial, an identifier)
// and is shown exactly as stored, never read as a number or translated.
inline constexpr std::string_view kIsLiteral = "_isLiteral";

// Properties with derived definitions.
inline constexpr std::string_view kSize = "size";
inline constexpr std::string_view kFreeSpace = "free_space";
inline constexpr std::string_view kSizeInBytes = "size_in_bytes";
inline constexpr std::string_view kFreeSpaceInBytes = "free_space_in_bytes";

// The pseudo data type above every top-level data type.
inline constexpr std::string_view kRootDataType = "RGRootDataType";

// Manifest entries of a reporter package.
inline constexpr std::string_view kManifestDataType = "RGDataType";
inline constexpr std::string_view kManifestParentDataType = "RGParentDataType";
inline constexpr std::string_view kManifestDetailLevel = "RGDetailLevel";

// Resources.
inline constexpr std::string_view kPropertiesResource = "RGProperties";
inline constexpr std::string_view kReporterExtension = "rgreporter";

// Detail levels.
inline constexpr int kDetailMini = -1;
inline constexpr int kDetailBasic = 0;
inline constexpr int kDetailFull = 1;

}  // namespace rg::keys
