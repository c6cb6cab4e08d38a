// The link relay's records: what the client hands out and takes, and the
// JSON bodies it exchanges with the relay.
//
// Written keys follow each field's rule (IfSet / Optional: left out when
// empty or absent; the rest always written). Read keys match without regard
// to case, unknown keys are ignored, absent ones keep their zero value, and a
// value of the wrong type fails the whole answer.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/json_record.h"

namespace norvel::wechatlink {

// What a sign-in yields and a Client is built from.
struct Credentials {
  std::string BotToken;  // secret: a bearer token on every message call
  std::string ILinkBotID;
  std::string BaseURL;  // may be empty
  std::string ILinkUserID;
  NORVEL_JSON_FIELDS(json::Field("bot_token", &Credentials::BotToken),
                     json::Field("ilink_bot_id", &Credentials::ILinkBotID),
                     json::Field("base_url", &Credentials::BaseURL),
                     json::Field("ilink_user_id", &Credentials::ILinkUserID));
};

struct QRCodeResult {
  std::string QRCode;     // the attempt's token, for PollQRStatus
  std::string QRCodeURL;  // the text the WeChat app scans
  NORVEL_JSON_FIELDS(json::Field("qrcode", &QRCodeResult::QRCode),
                     json::Field("qrcode_url", &QRCodeResult::QRCodeURL));
};

// The state of a sign-in attempt with the credentials at the same level;
// "confirmed" (any case) with a bot token is a finished sign-in.
struct QRStatusResult : Credentials {
  std::string Status;
  NORVEL_JSON_FIELDS(json::Field("status", &QRStatusResult::Status),
                     json::Field("bot_token", &QRStatusResult::BotToken),
                     json::Field("ilink_bot_id", &QRStatusResult::ILinkBotID),
                     json::Field("base_url", &QRStatusResult::BaseURL),
                     json::Field("ilink_user_id", &QRStatusResult::ILinkUserID));
};

// ---- Wire records ----------------------------------------------------------

// One encrypted object on the media CDN.
struct MediaInfo {
  std::string EncryptQueryParam;
  std::string AESKey;  // Base64 of the key or of its 32 hex digits
  int64_t EncryptType = 0;
  std::string FullURL;  // takes precedence over the parameter
  NORVEL_JSON_FIELDS(json::Field("encrypt_query_param", &MediaInfo::EncryptQueryParam),
                     json::Field("aes_key", &MediaInfo::AESKey),
                     json::Field("encrypt_type", &MediaInfo::EncryptType),
                     json::Field("full_url", &MediaInfo::FullURL, json::IfSet));
};

struct TextItem {
  std::string Text;
  NORVEL_JSON_FIELDS(json::Field("text", &TextItem::Text));
};

struct ImageItem {
  std::string URL;
  std::optional<MediaInfo> Media;
  std::string AESKey;  // 32 hex digits
  int64_t MidSize = 0;
  NORVEL_JSON_FIELDS(json::Field("url", &ImageItem::URL, json::IfSet),
                     json::Field("media", &ImageItem::Media, json::Optional),
                     json::Field("aeskey", &ImageItem::AESKey, json::IfSet),
                     json::Field("mid_size", &ImageItem::MidSize, json::IfSet));
};

struct VoiceItem {
  std::optional<MediaInfo> Media;
  int64_t Playtime = 0;
  std::string Text;  // the relay's transcription
  NORVEL_JSON_FIELDS(json::Field("media", &VoiceItem::Media, json::Optional),
                     json::Field("playtime", &VoiceItem::Playtime, json::IfSet),
                     json::Field("text", &VoiceItem::Text, json::IfSet));
};

struct FileItem {
  std::optional<MediaInfo> Media;
  std::string FileName;
  std::string Len;
  NORVEL_JSON_FIELDS(json::Field("media", &FileItem::Media, json::Optional),
                     json::Field("file_name", &FileItem::FileName, json::IfSet),
                     json::Field("len", &FileItem::Len, json::IfSet));
};

struct VideoItem {
  std::optional<MediaInfo> Media;
  NORVEL_JSON_FIELDS(json::Field("media", &VideoItem::Media, json::Optional));
};

struct MessageItem;

// The message an item quotes.
struct RefMessage {
  std::shared_ptr<MessageItem> Item;
  std::string Title;
  NORVEL_JSON_FIELDS(json::Field("message_item", &RefMessage::Item, json::Optional),
                     json::Field("title", &RefMessage::Title, json::IfSet));
};

// Item types.
inline constexpr int64_t kItemText = 1;
inline constexpr int64_t kItemImage = 2;
inline constexpr int64_t kItemVoice = 3;
inline constexpr int64_t kItemFile = 4;
inline constexpr int64_t kItemVideo = 5;

// One piece of a message's content.
struct MessageItem {
  int64_t Type = 0;
  std::optional<TextItem> Text;
  std::optional<ImageItem> Image;
  std::optional<VoiceItem> Voice;
  std::optional<FileItem> File;
  std::optional<VideoItem> Video;
  std::optional<RefMessage> RefMsg;
  NORVEL_JSON_FIELDS(json::Field("type", &MessageItem::Type),
                     json::Field("text_item", &MessageItem::Text, json::Optional),
                     json::Field("image_item", &MessageItem::Image, json::Optional),
                     json::Field("voice_item", &MessageItem::Voice, json::Optional),
                     json::Field("file_item", &MessageItem::File, json::Optional),
                     json::Field("video_item", &MessageItem::Video, json::Optional),
                     json::Field("ref_msg", &MessageItem::RefMsg, json::Optional));
};

// A message_type of user messages; every other one is skipped.
inline constexpr int64_t kUserMessage = 1;

// One message of a getupdates answer.
struct rawWeixinMsg {
  std::string FromUserID;
  std::string ToUserID;
  int64_t MessageType = 0;
  int64_t MessageState = 0;
  std::vector<MessageItem> ItemList;
  std::string ContextToken;
  NORVEL_JSON_FIELDS(json::Field("from_user_id", &rawWeixinMsg::FromUserID),
                     json::Field("to_user_id", &rawWeixinMsg::ToUserID),
                     json::Field("message_type", &rawWeixinMsg::MessageType),
                     json::Field("message_state", &rawWeixinMsg::MessageState),
                     json::Field("item_list", &rawWeixinMsg::ItemList),
                     json::Field("context_token", &rawWeixinMsg::ContextToken));
};

struct baseInfo {
  std::string ChannelVersion;
  NORVEL_JSON_FIELDS(json::Field("channel_version", &baseInfo::ChannelVersion, json::IfSet));
};

inline constexpr const char* kChannelVersion = "1.0.3";

struct getUpdatesReq {
  std::string GetUpdatesBuf;  // written even when empty
  baseInfo BaseInfo;
  NORVEL_JSON_FIELDS(json::Field("get_updates_buf", &getUpdatesReq::GetUpdatesBuf),
                     json::Field("base_info", &getUpdatesReq::BaseInfo));
};

struct getUpdatesResp {
  int64_t Ret = 0;
  std::string ErrMsg;
  std::vector<rawWeixinMsg> Msgs;
  std::string GetUpdatesBuf;
  int64_t LongPollingTimeoutMs = 0;
  NORVEL_JSON_FIELDS(json::Field("ret", &getUpdatesResp::Ret),
                     json::Field("errmsg", &getUpdatesResp::ErrMsg),
                     json::Field("msgs", &getUpdatesResp::Msgs),
                     json::Field("get_updates_buf", &getUpdatesResp::GetUpdatesBuf),
                     json::Field("longpolling_timeout_ms", &getUpdatesResp::LongPollingTimeoutMs));
};

struct sendMsg {
  std::string FromUserID;
  std::string ToUserID;
  std::string ClientID;
  int64_t MessageType = 2;
  int64_t MessageState = 2;
  std::vector<MessageItem> ItemList;
  std::string ContextToken;
  NORVEL_JSON_FIELDS(json::Field("from_user_id", &sendMsg::FromUserID),
                     json::Field("to_user_id", &sendMsg::ToUserID),
                     json::Field("client_id", &sendMsg::ClientID),
                     json::Field("message_type", &sendMsg::MessageType),
                     json::Field("message_state", &sendMsg::MessageState),
                     json::Field("item_list", &sendMsg::ItemList),
                     json::Field("context_token", &sendMsg::ContextToken));
};

struct sendMessageReq {
  sendMsg Msg;
  baseInfo BaseInfo;
  NORVEL_JSON_FIELDS(json::Field("msg", &sendMessageReq::Msg),
                     json::Field("base_info", &sendMessageReq::BaseInfo));
};

struct getConfigReq {
  std::string ILinkUserID;
  std::string ContextToken;
  baseInfo BaseInfo;
  NORVEL_JSON_FIELDS(json::Field("ilink_user_id", &getConfigReq::ILinkUserID),
                     json::Field("context_token", &getConfigReq::ContextToken, json::IfSet),
                     json::Field("base_info", &getConfigReq::BaseInfo));
};

struct getConfigResp {
  int64_t Ret = 0;
  std::string ErrMsg;
  std::string TypingTicket;
  NORVEL_JSON_FIELDS(json::Field("ret", &getConfigResp::Ret),
                     json::Field("errmsg", &getConfigResp::ErrMsg),
                     json::Field("typing_ticket", &getConfigResp::TypingTicket));
};

struct sendTypingReq {
  std::string ILinkUserID;
  std::string TypingTicket;
  int64_t Status = 1;  // typing; never set back
  baseInfo BaseInfo;
  NORVEL_JSON_FIELDS(json::Field("ilink_user_id", &sendTypingReq::ILinkUserID),
                     json::Field("typing_ticket", &sendTypingReq::TypingTicket),
                     json::Field("status", &sendTypingReq::Status),
                     json::Field("base_info", &sendTypingReq::BaseInfo));
};

// The answer of sendmessage and of sendtyping.
struct retResp {
  int64_t Ret = 0;
  std::string ErrMsg;
  NORVEL_JSON_FIELDS(json::Field("ret", &retResp::Ret), json::Field("errmsg", &retResp::ErrMsg));
};
using sendMessageResp = retResp;
using sendTypingResp = retResp;

struct qrCodeResp {
  std::string QRCode;
  std::string QRCodeImgContent;
  NORVEL_JSON_FIELDS(json::Field("qrcode", &qrCodeResp::QRCode),
                     json::Field("qrcode_img_content", &qrCodeResp::QRCodeImgContent));
};

struct qrStatusResp {
  std::string Status;
  std::string BotToken;
  std::string ILinkBotID;
  std::string BaseURL;  // "baseurl", unlike Credentials
  std::string ILinkUserID;
  NORVEL_JSON_FIELDS(json::Field("status", &qrStatusResp::Status),
                     json::Field("bot_token", &qrStatusResp::BotToken),
                     json::Field("ilink_bot_id", &qrStatusResp::ILinkBotID),
                     json::Field("baseurl", &qrStatusResp::BaseURL),
                     json::Field("ilink_user_id", &qrStatusResp::ILinkUserID));
};

}  // namespace norvel::wechatlink
