#include "phone/phone_group.h"

#include <algorithm>
#include <set>

#include "base/ascii_text.h"
#include "phone/packaging.h"
#include "phone/run_state_monitor.h"
#include "phone/script_commands.h"

namespace zorulua {

namespace {

// A tag is read at the start of every line: a name longer than this is cut.
constexpr std::size_t kMaxTagNameBytes = 40;

// A discovery name as a tag may show it: one line, no brackets that could fake another tag,
// at most kMaxTagNameBytes, cut between characters.
std::string TagName(std::string_view name) {
  std::string out;
  for (char c : name) {
    const auto u = static_cast<unsigned char>(c);
    out += (u < 0x20 || u == 0x7F || c == '[' || c == ']') ? ' ' : c;
  }
  out = std::string(TrimAscii(out));
  if (out.size() > kMaxTagNameBytes) {
    std::size_t cut = kMaxTagNameBytes;
    while (cut > 0 && (static_cast<unsigned char>(out[cut]) & 0xC0) == 0x80) --cut;
    out.resize(cut);
  }
  return out;
}

}  // namespace

DeviceGroupText ParseDeviceGroup(std::string_view text, bool cut) {
  DeviceGroupText result;
  if (cut) text = text.substr(0, text.rfind(',') == std::string_view::npos ? 0 : text.rfind(','));
  std::set<std::string> seen;
  std::size_t bad = 0, repeated = 0, beyond = 0;
  while (!text.empty()) {
    const std::size_t comma = text.find(',');
    const std::string item(TrimAscii(text.substr(0, comma), " \t\r\n"));
    text = comma == std::string_view::npos ? std::string_view() : text.substr(comma + 1);
    if (item.empty()) continue;  // "a,,b" and a trailing comma say nothing wrong
    if (!IsDottedIpv4(item)) {
      ++bad;
    } else if (!seen.insert(item).second) {
      ++repeated;
    } else if (result.addresses.size() >= kMaxGroupPhones) {
      ++beyond;
    } else {
      result.addresses.push_back(item);
    }
  }
  std::vector<std::string> parts;
  if (bad) parts.push_back(std::to_string(bad) + "项不是IPv4地址");
  if (repeated) parts.push_back(std::to_string(repeated) + "项重复");
  if (beyond)
    parts.push_back("超过" + std::to_string(kMaxGroupPhones) + "台的" + std::to_string(beyond) +
                    "个地址");
  if (!parts.empty()) {
    result.warning = "设备组中";
    for (std::size_t i = 0; i < parts.size(); ++i) result.warning += (i ? "、" : "") + parts[i];
    result.warning += ",已忽略";
  }
  if (cut)
    result.warning += (result.warning.empty() ? "" : ";") + std::string("设备组过长,其后部分未读");
  return result;
}

std::string FormatDeviceGroup(const std::vector<std::string>& addresses) {
  std::string out;
  for (const std::string& a : addresses) {
    if (!out.empty()) out += ',';
    out += a;
  }
  return out;
}

std::vector<std::string> GroupAddresses(const std::string& deviceIp,
                                        const std::vector<std::string>& group) {
  std::vector<std::string> out;
  if (!deviceIp.empty()) out.push_back(deviceIp);
  for (const std::string& a : group) {
    if (out.size() >= kMaxGroupPhones) break;
    if (!a.empty() && std::find(out.begin(), out.end(), a) == out.end()) out.push_back(a);
  }
  return out;
}

std::vector<std::string> PhoneTags(const std::vector<std::string>& addresses,
                                   const std::map<std::string, std::string>& names) {
  std::vector<std::string> tags;
  std::map<std::string, int> uses;
  for (const std::string& a : addresses) {
    auto it = names.find(a);
    std::string name = it == names.end() ? std::string() : TagName(it->second);
    tags.push_back(name.empty() ? a : name);
    ++uses[tags.back()];
  }
  for (std::size_t i = 0; i < tags.size(); ++i)
    if (uses[tags[i]] > 1 && tags[i] != addresses[i]) tags[i] += "(" + addresses[i] + ")";
  return tags;
}

std::string GroupCaption(const std::vector<std::string>& addresses) {
  if (addresses.empty()) return "";
  if (addresses.size() == 1) return addresses.front();
  return addresses.front() + " 等" + std::to_string(addresses.size()) + "台";
}

// One phone: its address, its session and the front-end its commands talk to.
struct PhoneGroup::Phone {
  Phone(PhoneGroup& group, const SharedText& leadAddress);  // the lead
  Phone(PhoneGroup& group, const std::string& address);     // any other
  std::unique_ptr<SharedText> ownAddress;  // none for the lead, whose address is "设备"'s
  RunSession session;
  std::unique_ptr<FrontEnd> voice;
  bool running = false;  // as the last button call of its session said; guarded by mutex_
};

// What a phone's commands see as the front-end: lines behind the phone's tag, buttons
// combined over the group, and the editor's path as the group's Run took it.
class PhoneGroup::Voice : public FrontEnd {
 public:
  Voice(PhoneGroup& group, Phone& phone) : group_(group), phone_(phone) {}
  void OutputLog(const std::string& line) override { group_.Say(phone_, line); }
  void SetButtonDisabled(ToolbarButton button, bool disabled) override {
    group_.SetButton(phone_, button, disabled);
  }
  void ShowWarning(const std::string& text) override { group_.Warn(phone_, text); }
  std::string ActivateEditor() override { return group_.out_.ActivateEditor(); }
  EditorScript EditorScriptForRun() override { return group_.out_.EditorScriptForRun(); }
  void PhoneAnswering(const std::string&, bool answering) override {
    group_.Answering(phone_, answering);
  }

 private:
  PhoneGroup& group_;
  Phone& phone_;
};

PhoneGroup::Phone::Phone(PhoneGroup& group, const SharedText& leadAddress)
    : session(leadAddress, group.workers_), voice(std::make_unique<Voice>(group, *this)) {}

PhoneGroup::Phone::Phone(PhoneGroup& group, const std::string& address)
    : ownAddress(std::make_unique<SharedText>(address)),
      session(*ownAddress, group.workers_),
      voice(std::make_unique<Voice>(group, *this)) {}

PhoneGroup::PhoneGroup(FrontEnd& out, const SharedText& leadAddress, Workers& workers)
    : out_(out), workers_(workers), lead_(std::make_unique<Phone>(*this, leadAddress)) {}

PhoneGroup::~PhoneGroup() {
  EndFollowing();
  workers_.StopAndJoin();
}

RunSession& PhoneGroup::Lead() { return lead_->session; }

void PhoneGroup::Choose(const std::vector<std::string>& others,
                        const std::map<std::string, std::string>& names) {
  const std::vector<std::string> all = GroupAddresses(lead_->session.DeviceIp().Get(), others);
  std::lock_guard<std::mutex> lock(mutex_);
  for (const auto& [address, name] : names) names_[address] = name;
  group_.clear();
  for (const std::string& a : all) {
    if (!others_.count(a)) others_.emplace(a, std::make_unique<Phone>(*this, a));
    group_.push_back(a);
  }
}

std::vector<std::string> PhoneGroup::Addresses() const {
  const std::string lead = lead_->session.DeviceIp().Get();
  std::lock_guard<std::mutex> lock(mutex_);
  return GroupAddresses(lead, group_);
}

std::vector<PhoneGroup::Phone*> PhoneGroup::Members() const {
  const std::string lead = lead_->session.DeviceIp().Get();
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<Phone*> out;
  for (const std::string& a : GroupAddresses(lead, group_))
    out.push_back(a == lead ? lead_.get() : others_.at(a).get());
  return out;
}

std::vector<PhoneGroup::Phone*> PhoneGroup::AllPhones() const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<Phone*> out{lead_.get()};
  for (const auto& entry : others_) out.push_back(entry.second.get());
  return out;
}

std::string PhoneGroup::TagOf(const std::string& address) const {
  const std::string lead = lead_->session.DeviceIp().Get();
  std::lock_guard<std::mutex> lock(mutex_);
  const std::vector<std::string> all = GroupAddresses(lead, group_);
  auto it = std::find(all.begin(), all.end(), address);
  if (it == all.end()) return "[" + address + "] ";
  if (all.size() == 1) return "";
  return "[" + PhoneTags(all, names_)[static_cast<std::size_t>(it - all.begin())] + "] ";
}

std::vector<std::string> PhoneGroup::Tags() const {
  const std::string lead = lead_->session.DeviceIp().Get();
  std::lock_guard<std::mutex> lock(mutex_);
  const std::vector<std::string> all = GroupAddresses(lead, group_);
  std::vector<std::string> tags;
  if (all.size() <= 1) return tags;
  for (const std::string& tag : PhoneTags(all, names_)) tags.push_back("[" + tag + "]");
  return tags;
}

void PhoneGroup::Say(const Phone& phone, const std::string& line) {
  out_.OutputLog(TagOf(phone.session.DeviceIp().Get()) + line);
}

void PhoneGroup::Warn(const Phone& phone, const std::string& text) {
  out_.ShowWarning(TagOf(phone.session.DeviceIp().Get()) + text);
}

void PhoneGroup::ShowPost(const std::string& peerIp, const std::string& text, bool ofRun) {
  if (ofRun)
    out_.OutputLog(TagOf(peerIp) + text);
  else
    out_.PeerLog(TagOf(peerIp) + text);
}

void PhoneGroup::Posted(const LogPost& post) {
  if (post.path == kRunEndPath) {
    EndPosted(post.path, post.text);
    return;
  }
  if (post.sequence.Present()) {
    // The token decides whose run it is, not the address: a phone may come back from a
    // drop with another one, and a phone on loopback posts from the PC's LAN address. Its
    // line shows under that phone's tag.
    for (Phone* phone : AllPhones()) {
      const RunSession::LineShown shown = phone->session.SequencedLine(post.sequence, post.whole);
      if (shown == RunSession::LineShown::kAgain) return;
      if (shown == RunSession::LineShown::kFirst) {
        ShowPost(phone->session.DeviceIp().Get(), post.text, /*ofRun=*/true);
        return;
      }
    }
  }
  // Only a run's own post loses its sequence line; any other is shown as it came.
  ShowPost(post.peerIp, post.AsPosted());
}

void PhoneGroup::Answering(const Phone& phone, bool answering) {
  const std::string address = phone.session.DeviceIp().Get();
  const std::string tag = TagOf(address);
  if (tag.empty())
    out_.PhoneAnswering(address, answering);
  else
    out_.OutputLog(tag + (answering ? "设备恢复应答" : "设备未响应,继续等待"));
}

void PhoneGroup::SetButton(Phone& phone, ToolbarButton button, bool disabled) {
  // Each call of a session's pair says whether its phone runs; the toolbar shows Run while
  // no phone of the group runs and Stop while any does. The lock keeps the pairs of two
  // phones from interleaving; the front-end's calls only post.
  const std::vector<Phone*> members = Members();
  std::lock_guard<std::mutex> lock(mutex_);
  if (button == ToolbarButton::kRun) phone.running = disabled;
  if (button == ToolbarButton::kStop) phone.running = !disabled;
  bool anyRuns = false;
  for (const Phone* p : members) anyRuns = anyRuns || p->running;
  if (button == ToolbarButton::kRun) out_.SetButtonDisabled(button, anyRuns);
  if (button == ToolbarButton::kStop) out_.SetButtonDisabled(button, !anyRuns);
}

template <typename Work>
void PhoneGroup::OnEach(const std::vector<Phone*>& phones, Work work) {
  if (phones.size() == 1) {
    work(*phones.front());
    return;
  }
  for (Phone* phone : phones) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      ++commands_;
    }
    if (!workers_.StartWorker([this, phone, work] {
          work(*phone);
          CommandEnded();
        }))
      CommandEnded();
  }
}

void PhoneGroup::CommandEnded() {
  std::lock_guard<std::mutex> lock(mutex_);
  --commands_;
  commandsDone_.notify_all();
}

bool PhoneGroup::WaitUntilCommandsDone(std::chrono::milliseconds bound) const {
  std::unique_lock<std::mutex> lock(mutex_);
  return commandsDone_.wait_for(lock, bound, [this] { return commands_ == 0; });
}

void PhoneGroup::Run(AppState& state, const DeviceChannel& channel) {
  Start(state, channel, /*stopFirst=*/false);
}

void PhoneGroup::Rerun(AppState& state, const DeviceChannel& channel) {
  Start(state, channel, /*stopFirst=*/true);
}

void PhoneGroup::Start(AppState& state, const DeviceChannel& channel, bool stopFirst) {
  EditorScript script;
  const std::string path = ScriptForRun(state, out_, script);
  if (path.empty()) return;
  const std::vector<Phone*> phones = Members();
  if (phones.empty()) {
    out_.OutputLog("请先选择设备");
    return;
  }
  ShowEditorScriptNotes(state, out_, script);
  // Read once, so that every phone gets the same bytes even when the file is saved meanwhile.
  auto bytes = std::make_shared<std::string>();
  if (!ReadScriptFile(path, *bytes)) bytes->clear();
  OnEach(phones, [&state, path, bytes, channel, stopFirst](Phone& phone) {
    // A phone that did not hear the Stop may run the old script on: nothing new goes there.
    if (stopFirst && phone.session.Following() && !StopScript(phone.session, *phone.voice, channel))
      return;
    RunScriptFile(state, phone.session, *phone.voice, path, *bytes, channel);
  });
}

std::vector<PhoneGroup::Phone*> PhoneGroup::MembersOrLead() const {
  std::vector<Phone*> phones = Members();
  if (phones.empty()) phones.push_back(lead_.get());
  return phones;
}

void PhoneGroup::Stop(const DeviceChannel& channel) {
  OnEach(MembersOrLead(),
         [channel](Phone& phone) { StopScript(phone.session, *phone.voice, channel); });
}

void PhoneGroup::Poll(const DeviceChannel& channel) {
  OnEach(MembersOrLead(),
         [channel](Phone& phone) { PollRunState(phone.session, *phone.voice, channel); });
}

void PhoneGroup::PollAtStartup(const DeviceChannel& channel) {
  const std::vector<Phone*> phones = MembersOrLead();
  if (phones.size() == 1) {
    PollRunStateAtStartup(phones.front()->session, *phones.front()->voice, channel);
    return;
  }
  // Not counted as commands: a phone's run may be followed for as long as it lasts.
  for (Phone* phone : phones)
    workers_.StartWorker(
        [phone, channel] { PollRunStateAtStartup(phone->session, *phone->voice, channel); });
}

void PhoneGroup::EndPosted(const std::string& path, const std::string& body) {
  for (Phone* phone : AllPhones())
    if (phone->session.EndPosted(path, body, *phone->voice) != RunEnd::kNone) return;
}

void PhoneGroup::EndFollowing() {
  for (Phone* phone : AllPhones()) phone->session.EndFollowing();
}

bool PhoneGroup::WaitUntilLoopsEnded(std::chrono::milliseconds bound) const {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  bool all = true;
  for (const Phone* phone : AllPhones()) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    all = phone->session.WaitUntilLoopsEnded(std::max(left, std::chrono::milliseconds(0))) && all;
  }
  return all;
}

std::vector<PhoneGroup::PhoneOutcome> PhoneGroup::Outcomes() const {
  std::vector<PhoneOutcome> out;
  for (const Phone* phone : Members())
    out.push_back({phone->session.DeviceIp().Get(), phone->session.Outcome()});
  return out;
}

RunSession* PhoneGroup::SessionOf(const std::string& address) {
  for (Phone* phone : Members())
    if (phone->session.DeviceIp().Get() == address) return &phone->session;
  return nullptr;
}

}  // namespace zorulua
