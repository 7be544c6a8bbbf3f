// Several phones at once: Run and Stop go to every phone of the group in parallel, each with a
// run session of its own (its own monitor and time-outs), and every line about a phone, its
// log lines included, starts with the phone's tag. A group of one is the toolbar as it always
// was: no tags, one session, the same lines and button pairs.
#pragma once
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "app/app_state.h"
#include "app/worker.h"
#include "phone/device_request.h"
#include "phone/front_end.h"
#include "phone/run_session.h"
#include "phone/log_listener.h"

namespace zorulua {

inline constexpr std::size_t kMaxGroupPhones = 64;

// The value of "设备组": distinct dotted IPv4 addresses in the text's order, at most 64, and
// one warning line when anything else was in it (garbage, repeats, addresses past the 64th).
// cut: the text is the beginning of a longer value; its last item may be a piece of one, and
// is neither taken nor counted, and the warning says that the rest was not read.
struct DeviceGroupText {
  std::vector<std::string> addresses;
  std::string warning;
};
DeviceGroupText ParseDeviceGroup(std::string_view text, bool cut = false);
std::string FormatDeviceGroup(const std::vector<std::string>& addresses);

// The phones Run goes to: the chosen device first, then the group's other addresses; the
// chosen device alone when the group is empty. Repeats dropped, at most 64.
std::vector<std::string> GroupAddresses(const std::string& deviceIp,
                                        const std::vector<std::string>& group);

// Each address's tag text (without the brackets): its discovery name, else the address; a
// name that two phones share gets the address added, so the tags stay apart. Names are
// peers' text: control characters become spaces and a long name is cut.
std::vector<std::string> PhoneTags(const std::vector<std::string>& addresses,
                                   const std::map<std::string, std::string>& names);

// "10.0.0.2" for one phone, "10.0.0.2 等3台" for three.
std::string GroupCaption(const std::vector<std::string>& addresses);

class PhoneGroup {
 public:
  // The lead is the chosen device's session, at `leadAddress` ("设备", read afresh at each
  // request as always); `out` gets every line and the combined Run and Stop states. Every
  // session of the group, the lead's included, is the group's and lives as long as it; their
  // commands and monitors run on `workers`.
  PhoneGroup(FrontEnd& out, const SharedText& leadAddress, Workers& workers);
  // Ends following and joins `workers`, so no thread still uses a session, a phone's voice
  // or `out` once the group has gone.
  ~PhoneGroup();
  PhoneGroup(const PhoneGroup&) = delete;
  PhoneGroup& operator=(const PhoneGroup&) = delete;

  // The group from now on: GroupAddresses of the lead's address and `others`. `names` are
  // discovery names by address, kept for later choices too.
  void Choose(const std::vector<std::string>& others,
              const std::map<std::string, std::string>& names = {});
  std::vector<std::string> Addresses() const;

  // "" for the chosen device in a group of one; "[tag] " for a phone of a larger group;
  // "[address] " for anyone else, whatever the group's size, so that no other host's line
  // can pass for the phone's.
  std::string TagOf(const std::string& address) const;
  // The tags of the group's phones without their space ("[name]"); none in a group of one.
  std::vector<std::string> Tags() const;
  // A log post: its text behind the poster's tag. Only a post that carried the token of a
  // run started here (ofRun) goes out as a line of the run (FrontEnd::OutputLog), which may
  // be read as an error and a place in the script; any other is a peer's (PeerLog).
  void ShowPost(const std::string& peerIp, const std::string& text, bool ofRun = false);
  // Whatever the log port took: the end message ends its run (EndPosted) and is no line;
  // a line that a phone of the group posted again under its run's token and number is shown
  // once (RunSession::SequencedLine); a run's line shows under its phone's tag, whoever
  // sent it, every other post behind its sender's (ShowPost).
  void Posted(const LogPost& post);

  // Run: the editor's script path once, the file read once, then RunScriptFile on every
  // phone in parallel. With one phone it all runs on the calling thread; with more, on one
  // worker per phone, and Run returns once they are started.
  void Run(AppState& state, const DeviceChannel& channel = {});
  // Run again: as Run, but on a phone whose run is followed StopScript goes first, and the
  // script starts there only once the phone answered the Stop.
  void Rerun(AppState& state, const DeviceChannel& channel = {});
  // "recycle" to every phone of the group, in parallel as Run.
  void Stop(const DeviceChannel& channel = {});
  // One run-state poll of every phone of the group, in parallel as Run.
  void Poll(const DeviceChannel& channel = {});
  // The start-up poll: as Poll, and a phone that says a script runs has that run followed
  // to its end (PollRunStateAtStartup), on a worker of its own when there are several.
  void PollAtStartup(const DeviceChannel& channel = {});
  // A post on the log port that may be a run's end message: the phone whose run token it
  // carries ends that run (RunSession::EndPosted); any other post changes nothing.
  void EndPosted(const std::string& path, const std::string& body);
  // Waits up to `bound` until no Run, Stop or Poll started here is under way.
  bool WaitUntilCommandsDone(std::chrono::milliseconds bound) const;

  // Shutdown, for every phone this group ever had: following ends, and the wait lasts until
  // no monitor loop runs (at most `bound` in all).
  void EndFollowing();
  bool WaitUntilLoopsEnded(std::chrono::milliseconds bound) const;

  struct PhoneOutcome {
    std::string address;
    RunOutcome outcome;
  };
  // The group's phones and how their last run stands, in group order.
  std::vector<PhoneOutcome> Outcomes() const;
  // The session of a phone of the group, or nullptr.
  RunSession* SessionOf(const std::string& address);
  // The chosen device's session, whatever its address.
  RunSession& Lead();

 private:
  struct Phone;
  class Voice;
  // The phones of the group as they are now; the lead first when it has an address.
  std::vector<Phone*> Members() const;
  // With no phone chosen, Stop and Poll still ask the lead, as the toolbar always did: the
  // empty address answers with the time-out reply.
  std::vector<Phone*> MembersOrLead() const;
  std::vector<Phone*> AllPhones() const;
  void Say(const Phone& phone, const std::string& line);
  void Warn(const Phone& phone, const std::string& text);
  void SetButton(Phone& phone, ToolbarButton button, bool disabled);
  // A phone of a group of one shows its silence in the caption; in a larger group each
  // phone says it in a line behind its tag.
  void Answering(const Phone& phone, bool answering);
  // Runs work(phone) for each phone: inline for one, on a worker each for more.
  template <typename Work>
  void OnEach(const std::vector<Phone*>& phones, Work work);
  void CommandEnded();
  void Start(AppState& state, const DeviceChannel& channel, bool stopFirst);

  FrontEnd& out_;
  Workers& workers_;
  mutable std::mutex mutex_;
  mutable std::condition_variable commandsDone_;
  int commands_ = 0;
  std::unique_ptr<Phone> lead_;
  // Kept for the group's lifetime: a phone dropped from the group may still have a command
  // or a monitor under way, and its run's log lines still come in.
  std::map<std::string, std::unique_ptr<Phone>> others_;
  std::vector<std::string> group_;  // addresses besides the lead's
  std::map<std::string, std::string> names_;
};

}  // namespace zorulua
