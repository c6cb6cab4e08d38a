// Every ranked lock of the kernel, in the one order a thread may take them:
// a thread takes a ranked lock only while every ranked lock it holds stands
// above it in this list (base/mutex.h checks it in test builds). A lock's
// rank is its place in the list, so the order reads top to bottom; a new
// lock goes where its chains put it. Chains named below:
//   request   a request of the service: sessionTitle -> lifecycle ->
//             submission -> sess, its reply under write
//   session   a session's own: agentRun -> agentPersist -> agentPolicy ->
//             agentSave -> agentCodeTrace -> agentGoal -> agentState
//   turn      a running turn (agentRun held) reports, and its completion
//             advances the queue: agentRun -> submission -> sess
//   sub-agent a child admitted from its parent's turn: agentRun ->
//             lifecycle -> sess, and its first checkpoint under lifecycle:
//             agentRun -> lifecycle -> agentPersist -> agentSave
//   input     one session's submissions: sessionSubmission -> submission ->
//             sess, and the session asked to steer (agentState) or for its
//             goal (agentGoal)
//   channel   a channel turn passes its events on: agentRun -> channelEmitter
//             -> channelReply -> wecomStream, and channelEmitter ->
//             channelUnanswered
//   goal stop a goal's stop hook reaches the sub-agent hub: agentGoal -> collab
//   plugins   the plugin host: host -> channelStatus
//   output    a frame written: write -> outbound
// Nothing waits for a run lock while holding one (closing a session only
// tries it).
#pragma once

namespace norvel {

enum LockRank : int {
  // Server searchMu: the running session searches and the cancel memory;
  // taken alone.
  kRankSearch = 1,
  // Server sessionTitleMu: a channel conversation's session while it is
  // found or made (request).
  kRankSessionTitle,
  // Server mobileConfigMu: each read-modify-write of the mobile mail and
  // MCP settings.
  kRankMobileConfig,
  // Plugin host hostMu: the running connections (plugins).
  kRankHost,
  // A connection's status (plugins).
  kRankChannelStatus,
  // Session runMu: held for the whole of a turn (session, turn, sub-agent,
  // channel).
  kRankAgentRun,
  // Server lifecycleMu: sessions opening and closing; a sub-agent is
  // admitted under its parent's run lock (request, sub-agent).
  kRankLifecycle,
  // A channel turn's emitter, held while an observer sees an event; what an
  // observer takes stands below it and is not held while submitting
  // (channel).
  kRankChannelEmitter,
  // Server sessionSubmissionMu: one session's submissions, one at a time
  // (input).
  kRankSessionSubmission,
  // A channel reply collector, taken by the observer (channel).
  kRankChannelReply,
  // Server submissionMu: active, reported and queued turns (request, turn,
  // input).
  kRankSubmission,
  // Server sessMu: the session table and the submission locks (request,
  // turn, sub-agent, input).
  kRankSess,
  // A channel's unanswered messages, taken by the observer (channel).
  kRankChannelUnanswered,
  // Session persistMu: one checkpoint or journal write at a time (session,
  // sub-agent).
  kRankAgentPersist,
  // A WeCom reply stream, taken inside its reply collector (channel).
  kRankWecomStream,
  // Session policyMu: the approval policy while it changes or a turn
  // takes it (session).
  kRankAgentPolicy,
  // Session saveMu: the stored row and what it was written from (session,
  // sub-agent).
  kRankAgentSave,
  // Session codeTraceMu: the traces of code cells and phases (session).
  kRankAgentCodeTrace,
  // Session goalMu: the goal, its clock and stop hook (session, input, goal
  // stop).
  kRankAgentGoal,
  // The sub-agent hub's table and nodes; never held while calling into a
  // session, a store or the server (goal stop).
  kRankCollab,
  // Session mu: the session's state (queue, running turn, configuration);
  // never held while calling the host, the model or the store (session,
  // input).
  kRankAgentState,
  // Server writeMu: the output and the live timeline (request, output).
  kRankWrite,
  // Server outboundMu: the host requests awaiting their answers (output).
  kRankOutbound,
};

}  // namespace norvel
