// Params and results of the kernel's own requests to the host: approvals,
// computer and browser actions, questions, schedules, app settings and
// attachments.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/json_record.h"
#include "protocol/records.h"

namespace norvel::protocol {

// Params of "approval/request".
struct ApprovalRequestParams {
  // Both ids are written even when empty, unlike the optional members further down.
  std::string SessionID{};
  std::string TurnID{};
  ApprovalKind Kind{};
  std::string Title{};
  std::string Detail{};  // the command, path or target
  // Left out of the JSON when empty, as for approvals that concern no command.
  std::string Cwd{};     // working directory of a command
  std::string Reason{};
  std::string ScopePath{};  // path that an approval for the session would cover

  // Compares member by member, so a field added later takes part in equality without a change
  // here.
  bool operator==(const ApprovalRequestParams&) const = default;
  // The quoted keys are the contract with the host. Renaming a C++ member is harmless, but
  // changing a key breaks the other side. A new member also needs an entry here or it is never
  // sent.
  NORVEL_JSON_FIELDS(json::Field("sessionId", &ApprovalRequestParams::SessionID),
                     json::Field("turnId", &ApprovalRequestParams::TurnID),
                     json::Field("kind", &ApprovalRequestParams::Kind),
                     json::Field("title", &ApprovalRequestParams::Title),
                     json::Field("detail", &ApprovalRequestParams::Detail),
                     json::Field("cwd", &ApprovalRequestParams::Cwd, json::IfSet),
                     json::Field("reason", &ApprovalRequestParams::Reason, json::IfSet),
                     json::Field("scopePath", &ApprovalRequestParams::ScopePath, json::IfSet));
};
// Declares the codec once the struct is complete; the definition is in host_records.cc.
NORVEL_JSON_CODEC(ApprovalRequestParams);

// The host's decision on an approval request.
struct ApprovalResponse {
  // Starts as false, so a response that nobody filled in is a refusal. It is always written, which
  // keeps a refusal explicit on the wire.
  bool Approved = false;
  // Left out when unset, since a scope adds nothing to a refusal.
  ApprovalScope Scope{};

  bool operator==(const ApprovalResponse&) const = default;
  NORVEL_JSON_FIELDS(json::Field("approved", &ApprovalResponse::Approved),
                     json::Field("scope", &ApprovalResponse::Scope, json::IfSet));
};
NORVEL_JSON_CODEC(ApprovalResponse);

// Params of "computer/request".
struct ComputerRequestParams {
  std::string SessionID{};
  std::string TurnID{};
  ComputerAction Action{};
  // Kept as JSON text, so every action can have its own argument shape without this record knowing
  // it.
  json::Raw Arguments{};  // as the model gave them
  // Written only when true; a receiver must read a missing key as false.
  bool BackgroundOnly = false;

  bool operator==(const ComputerRequestParams&) const = default;
  NORVEL_JSON_FIELDS(json::Field("sessionId", &ComputerRequestParams::SessionID),
                     json::Field("turnId", &ComputerRequestParams::TurnID),
                     json::Field("action", &ComputerRequestParams::Action),
                     json::Field("arguments", &ComputerRequestParams::Arguments),
                     json::Field("backgroundOnly", &ComputerRequestParams::BackgroundOnly,
                                 json::IfSet));
};
NORVEL_JSON_CODEC(ComputerRequestParams);

// Result of "computer/request".
struct ComputerResult {
  // Written only when true. A plain success with Text "ok" and no image is therefore just
  // {"text":"ok"}.
  bool VerificationFailed = false;
  std::string Text{};
  // Base64 because JSON strings cannot hold raw bytes; empty means that no image came back.
  std::string ImageBase64{};
  // Width and Height are left out when 0, so a result without an image needs no size.
  int64_t Width = 0;
  int64_t Height = 0;

  bool operator==(const ComputerResult&) const = default;
  NORVEL_JSON_FIELDS(json::Field("verificationFailed", &ComputerResult::VerificationFailed,
                                 json::IfSet),
                     json::Field("text", &ComputerResult::Text),
                     json::Field("imageBase64", &ComputerResult::ImageBase64, json::IfSet),
                     json::Field("width", &ComputerResult::Width, json::IfSet),
                     json::Field("height", &ComputerResult::Height, json::IfSet));
};
NORVEL_JSON_CODEC(ComputerResult);

// One step of a browser batch. Text is optional so that an empty text to
// type is told apart from none.
struct BrowserStep {
  BrowserAction Action{};
  // Written even when 0, so that a step on the first element does not look like a step without an
  // index.
  int64_t Index = 0;
  std::optional<std::string> Text{};
  std::string Value{};

  bool operator==(const BrowserStep&) const = default;
  // A Text holding "" is written as "text":"", while an unset Text leaves the key out. Value makes
  // no such distinction: empty is simply left out.
  NORVEL_JSON_FIELDS(json::Field("action", &BrowserStep::Action),
                     json::Field("index", &BrowserStep::Index),
                     json::Field("text", &BrowserStep::Text, json::Optional),
                     json::Field("value", &BrowserStep::Value, json::IfSet));
};
NORVEL_JSON_CODEC(BrowserStep);

// A condition a browser action waits for.
struct BrowserCondition {
  // Free text rather than an enum, so the compiler does not check the values.
  std::string Kind{};
  std::string Selector{};
  std::string Value{};
  // 0 is not sent and so means that no timeout was given, not a timeout of zero.
  int64_t TimeoutMS = 0;

  bool operator==(const BrowserCondition&) const = default;
  // "timeout_ms" is the one key in this header written with an underscore; the host has to match
  // it exactly.
  NORVEL_JSON_FIELDS(json::Field("kind", &BrowserCondition::Kind),
                     json::Field("selector", &BrowserCondition::Selector, json::IfSet),
                     json::Field("value", &BrowserCondition::Value, json::IfSet),
                     json::Field("timeout_ms", &BrowserCondition::TimeoutMS, json::IfSet));
};
NORVEL_JSON_CODEC(BrowserCondition);

// Params of "browser/request". Index is always written: element 0 is real.
struct BrowserRequestParams {
  // One flat record covers all browser actions: Action selects the operation, and members that do
  // not apply keep their defaults and mostly stay off the wire.
  std::string SessionID{};
  std::string TurnID{};
  BrowserAction Action{};
  std::string URL{};
  int64_t Index = 0;
  // Left out when empty, so here an empty text and no text look the same; only BrowserStep tells
  // them apart.
  std::string Text{};
  bool Submit = false;
  std::string Value{};
  // Signed, so both directions can be expressed; 0 is left out.
  int64_t DY = 0;
  std::string Keys{};
  // 0 stands for no tab given, as it is not written.
  int64_t TabID = 0;
  // The steps of a batch, in list order. An empty list is left out, so a request without a batch
  // has no "steps" key.
  std::vector<BrowserStep> Steps{};
  // Held by value, which is why BrowserCondition has to be defined above. Unset means that there
  // is nothing to wait for.
  std::optional<BrowserCondition> Condition{};

  bool operator==(const BrowserRequestParams&) const = default;
  NORVEL_JSON_FIELDS(json::Field("sessionId", &BrowserRequestParams::SessionID),
                     json::Field("turnId", &BrowserRequestParams::TurnID),
                     json::Field("action", &BrowserRequestParams::Action),
                     json::Field("url", &BrowserRequestParams::URL, json::IfSet),
                     json::Field("index", &BrowserRequestParams::Index),
                     json::Field("text", &BrowserRequestParams::Text, json::IfSet),
                     json::Field("submit", &BrowserRequestParams::Submit, json::IfSet),
                     json::Field("value", &BrowserRequestParams::Value, json::IfSet),
                     json::Field("dy", &BrowserRequestParams::DY, json::IfSet),
                     json::Field("keys", &BrowserRequestParams::Keys, json::IfSet),
                     json::Field("tabId", &BrowserRequestParams::TabID, json::IfSet),
                     json::Field("steps", &BrowserRequestParams::Steps, json::IfSet),
                     json::Field("condition", &BrowserRequestParams::Condition, json::Optional));
};
NORVEL_JSON_CODEC(BrowserRequestParams);

// Result of "browser/request".
struct BrowserResult {
  // Plays the part of ComputerResult::VerificationFailed under a different key, so the two results
  // cannot be decoded interchangeably.
  bool Failed = false;
  // Always written, even when empty, and present for failures as well as successes.
  std::string Text{};
  std::string ImageBase64{};
  int64_t Width = 0;
  int64_t Height = 0;

  bool operator==(const BrowserResult&) const = default;
  NORVEL_JSON_FIELDS(json::Field("failed", &BrowserResult::Failed, json::IfSet),
                     json::Field("text", &BrowserResult::Text),
                     json::Field("imageBase64", &BrowserResult::ImageBase64, json::IfSet),
                     json::Field("width", &BrowserResult::Width, json::IfSet),
                     json::Field("height", &BrowserResult::Height, json::IfSet));
};
NORVEL_JSON_CODEC(BrowserResult);

// One choice offered to the user.
struct UserInputOption {
  // This text is also what comes back in UserInputResponse::Selected. Two options with the same
  // label could not be told apart in the answer, so labels should differ within a question.
  std::string Label{};
  std::string Description{};

  bool operator==(const UserInputOption&) const = default;
  NORVEL_JSON_FIELDS(json::Field("label", &UserInputOption::Label),
                     json::Field("description", &UserInputOption::Description, json::IfSet));
};
NORVEL_JSON_CODEC(UserInputOption);

// Params of "userInput/request".
struct UserInputRequestParams {
  std::string SessionID{};
  std::string TurnID{};
  std::string Question{};
  // May be empty; the key is then left out and the question can still be answered through
  // UserInputResponse::Text.
  std::vector<UserInputOption> Options{};
  // Left out when false, so a missing key means a single choice.
  bool MultiSelect = false;

  bool operator==(const UserInputRequestParams&) const = default;
  NORVEL_JSON_FIELDS(json::Field("sessionId", &UserInputRequestParams::SessionID),
                     json::Field("turnId", &UserInputRequestParams::TurnID),
                     json::Field("question", &UserInputRequestParams::Question),
                     json::Field("options", &UserInputRequestParams::Options, json::IfSet),
                     json::Field("multiSelect", &UserInputRequestParams::MultiSelect, json::IfSet));
};
NORVEL_JSON_CODEC(UserInputRequestParams);

// The user's answer to "userInput/request".
struct UserInputResponse {
  // A list for single choice too, so readers need not handle two shapes.
  std::vector<std::string> Selected{};  // the chosen labels
  std::string Text{};                   // a free answer
  bool Skipped = false;                 // the user declined to answer

  bool operator==(const UserInputResponse&) const = default;
  // Every member is left out when unset, so an untouched response encodes as {}. Skipped is what
  // separates a deliberate refusal to answer from such an empty answer.
  NORVEL_JSON_FIELDS(json::Field("selected", &UserInputResponse::Selected, json::IfSet),
                     json::Field("text", &UserInputResponse::Text, json::IfSet),
                     json::Field("skipped", &UserInputResponse::Skipped, json::IfSet));
};
NORVEL_JSON_CODEC(UserInputResponse);

// A scheduled task to create or change.
struct ScheduleTaskInput {
  // The modes, policies and times here are plain strings, so this record accepts any text and
  // their validity has to be checked elsewhere.
  std::string Mode{};
  std::string NotificationPolicy{};
  std::string StopWhen{};
  std::string Name{};
  std::string Prompt{};
  std::string Kind{};
  std::string Time{};
  // Empty is left out, so an empty list reads as no days given.
  std::vector<int64_t> Days{};
  // 0 is left out and so means no interval rather than an interval of zero.
  int64_t EveryMinutes = 0;
  std::string At{};
  std::string Workspace{};

  bool operator==(const ScheduleTaskInput&) const = default;
  // Name, prompt and kind are written even when empty. The remaining members appear only when set,
  // so a task carries just the timing fields that it uses.
  NORVEL_JSON_FIELDS(json::Field("mode", &ScheduleTaskInput::Mode, json::IfSet),
                     json::Field("notificationPolicy", &ScheduleTaskInput::NotificationPolicy,
                                 json::IfSet),
                     json::Field("stopWhen", &ScheduleTaskInput::StopWhen, json::IfSet),
                     json::Field("name", &ScheduleTaskInput::Name),
                     json::Field("prompt", &ScheduleTaskInput::Prompt),
                     json::Field("kind", &ScheduleTaskInput::Kind),
                     json::Field("time", &ScheduleTaskInput::Time, json::IfSet),
                     json::Field("days", &ScheduleTaskInput::Days, json::IfSet),
                     json::Field("everyMinutes", &ScheduleTaskInput::EveryMinutes, json::IfSet),
                     json::Field("at", &ScheduleTaskInput::At, json::IfSet),
                     json::Field("workspace", &ScheduleTaskInput::Workspace, json::IfSet));
};
NORVEL_JSON_CODEC(ScheduleTaskInput);

// Params of "schedule/request".
struct ScheduleRequestParams {
  // The run members are left out when unset, so requests that are not about a run do not mention
  // one.
  std::string RunID{};
  std::string Result{};
  std::string ResultKey{};
  // Written only when true; a missing key means not complete.
  bool Complete = false;
  std::string SessionID{};
  std::string Action{};
  std::string ID{};
  // Unset leaves the key out. A task that is present but untouched is still written, as
  // {"name":"","prompt":"","kind":""}, so set it only for actions that need one.
  std::optional<ScheduleTaskInput> Task{};

  bool operator==(const ScheduleRequestParams&) const = default;
  // Only the session id and the action are written unconditionally, which makes
  // {"sessionId":"s1","action":"list"} a full encoding when nothing else is set.
  NORVEL_JSON_FIELDS(json::Field("runId", &ScheduleRequestParams::RunID, json::IfSet),
                     json::Field("result", &ScheduleRequestParams::Result, json::IfSet),
                     json::Field("resultKey", &ScheduleRequestParams::ResultKey, json::IfSet),
                     json::Field("complete", &ScheduleRequestParams::Complete, json::IfSet),
                     json::Field("sessionId", &ScheduleRequestParams::SessionID),
                     json::Field("action", &ScheduleRequestParams::Action),
                     json::Field("id", &ScheduleRequestParams::ID, json::IfSet),
                     json::Field("task", &ScheduleRequestParams::Task, json::Optional));
};
NORVEL_JSON_CODEC(ScheduleRequestParams);

// Result of "schedule/request".
struct ScheduleResult {
  std::string Text{};

  bool operator==(const ScheduleResult&) const = default;
  // Written even when empty, so a result always has its "text" key.
  NORVEL_JSON_FIELDS(json::Field("text", &ScheduleResult::Text));
};
NORVEL_JSON_CODEC(ScheduleResult);

// Params of "appConfig/request".
struct AppConfigRequest {
  std::string SessionID{};
  // Left out when empty, whereas the approval, computer, browser and question requests write their
  // turn id regardless.
  std::string TurnID{};
  std::string Action{};
  std::string Category{};
  std::string Operation{};
  std::string TargetID{};
  // Values stay JSON text, so a setting can be of any JSON type: a true is held as true, and a
  // string keeps its quotes. The map keeps its keys unique and sorted.
  std::map<std::string, json::Raw> Values{};

  bool operator==(const AppConfigRequest&) const = default;
  // Action and category are written regardless; operation, target and values appear only when set.
  NORVEL_JSON_FIELDS(json::Field("sessionId", &AppConfigRequest::SessionID),
                     json::Field("turnId", &AppConfigRequest::TurnID, json::IfSet),
                     json::Field("action", &AppConfigRequest::Action),
                     json::Field("category", &AppConfigRequest::Category),
                     json::Field("operation", &AppConfigRequest::Operation, json::IfSet),
                     json::Field("targetId", &AppConfigRequest::TargetID, json::IfSet),
                     json::Field("values", &AppConfigRequest::Values, json::IfSet));
};
NORVEL_JSON_CODEC(AppConfigRequest);

// Result of "appConfig/request".
struct AppConfigResult {
  std::string Text{};

  bool operator==(const AppConfigResult&) const = default;
  NORVEL_JSON_FIELDS(json::Field("text", &AppConfigResult::Text));
};
NORVEL_JSON_CODEC(AppConfigResult);

// Params of "attachment/request"; no attachment id lists the attachments.
struct AttachmentRequest {
  std::string SessionID{};
  std::string AttachmentID{};
  std::string Mode{};
  std::string Member{};
  // Section, Offset and Limit are left out when 0. An offset of 0 thus equals no offset, and a
  // limit of 0 reads as no limit given, not as a request for nothing.
  int64_t Section = 0;
  int64_t Offset = 0;
  int64_t Limit = 0;

  bool operator==(const AttachmentRequest&) const = default;
  // Only the session id is always written, so listing the attachments of session "s1" is just
  // {"sessionId":"s1"}.
  NORVEL_JSON_FIELDS(json::Field("sessionId", &AttachmentRequest::SessionID),
                     json::Field("attachmentId", &AttachmentRequest::AttachmentID, json::IfSet),
                     json::Field("mode", &AttachmentRequest::Mode, json::IfSet),
                     json::Field("member", &AttachmentRequest::Member, json::IfSet),
                     json::Field("section", &AttachmentRequest::Section, json::IfSet),
                     json::Field("offset", &AttachmentRequest::Offset, json::IfSet),
                     json::Field("limit", &AttachmentRequest::Limit, json::IfSet));
};
NORVEL_JSON_CODEC(AttachmentRequest);

// Result of "attachment/request".
struct AttachmentResult {
  // The sole member, so lists and attachment contents both have to be returned as text.
  std::string Text{};

  bool operator==(const AttachmentResult&) const = default;
  NORVEL_JSON_FIELDS(json::Field("text", &AttachmentResult::Text));
};
NORVEL_JSON_CODEC(AttachmentResult);

}  // namespace norvel::protocol
