/*
 * Holds the codec definitions for the records that the header declares, so including files need
 * only the declarations. The list follows the header's order, with nested records before those
 * that hold them. A record added to the header with NORVEL_JSON_CODEC needs its matching line
 * here.
 */
#include "protocol/host_records.h"

namespace norvel::protocol {

// The codecs of host_records.h, compiled once here.
NORVEL_JSON_CODEC_DEFINE(ApprovalRequestParams);
NORVEL_JSON_CODEC_DEFINE(ApprovalResponse);
NORVEL_JSON_CODEC_DEFINE(ComputerRequestParams);
NORVEL_JSON_CODEC_DEFINE(ComputerResult);
NORVEL_JSON_CODEC_DEFINE(BrowserStep);
NORVEL_JSON_CODEC_DEFINE(BrowserCondition);
NORVEL_JSON_CODEC_DEFINE(BrowserRequestParams);
NORVEL_JSON_CODEC_DEFINE(BrowserResult);
NORVEL_JSON_CODEC_DEFINE(UserInputOption);
NORVEL_JSON_CODEC_DEFINE(UserInputRequestParams);
NORVEL_JSON_CODEC_DEFINE(UserInputResponse);
NORVEL_JSON_CODEC_DEFINE(ScheduleTaskInput);
NORVEL_JSON_CODEC_DEFINE(ScheduleRequestParams);
NORVEL_JSON_CODEC_DEFINE(ScheduleResult);
NORVEL_JSON_CODEC_DEFINE(AppConfigRequest);
NORVEL_JSON_CODEC_DEFINE(AppConfigResult);
NORVEL_JSON_CODEC_DEFINE(AttachmentRequest);
NORVEL_JSON_CODEC_DEFINE(AttachmentResult);

}  // namespace norvel::protocol
