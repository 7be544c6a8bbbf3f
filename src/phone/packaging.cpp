#include "phone/packaging.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <random>

#include "phone/log_sequence.h"
#include "base/codecs.h"
#include "base/file_io.h"

namespace zorulua {

namespace {

// Everything below runs inside pcall on the phone, so a phone without any http module still
// runs the script; nLog then stays whatever it was.
constexpr std::string_view kHead =
    "pcall(function()local ip _G.setNLogIP=function(_ip)ip=_ip end "
    "_G.nLog=(function(_ip,p)ip=_ip local nl=_G.nLog local _p local h=type(http)=='table'and "
    "http if h then _p=h.post else pcall(require,'sz')local ht=require'szocket.http' local "
    "l=require'ltn12' _p=function(u,tm,_,m)u=tostring(u)tm=tonumber(tm)or 1 "
    "m=tostring(m)local rb={}local "
    "ne,r,c,h=pcall(ht.request,{url=u,method='POST',headers={['Content-Type']="
    "'application/x-www-form-urlencoded',['Content-Length']=#m},source=l.source.string(m),"
    "sink=l.sink.table(rb)})if "
    "ne then return c,h,table.concat(rb)else return 0,{},'' end end end "
    "return(function(m)m=tostring(m):gsub('%[DATE%]',os.date('[%Y-%m-%d "
    "%H:%M:%S]')):gsub('%[LINE%]','['..tostring(debug.getinfo(2).currentline)..']')local "
    "st=_p('http://'..ip..':'..tostring(p)..'/nLog',1,'{}',m)if(200==st)then return true end "
    "_G.nLog=nl return false end)end)('";

static_assert(kHead.size() == 861);

constexpr std::string_view kUtf8Bom = "\xEF\xBB\xBF";

// What the phone raises to end a script on "recycle": the simulator raises exactly this
// value (tools/phone/README.md, "Errors and the stop"); a phone's own may carry a position
// in front. A stop is no runtime error: it is neither reported nor sent as the run's end,
// and it travels on unchanged.
constexpr std::string_view kStopErrorText = "zorulua-phone: script stopped";

// The code after the prelude, around the file's text. It is Lua 5.1 to 5.4 alike (load
// with mode "t" where there is one, loadstring on 5.1; xpcall without extra arguments on
// 5.1). Pieces in @...@ are filled in by ReportingWrapperHead. The ";" in front keeps the
// prelude's last call from taking the wrapper's parenthesis as its own argument list.
//
// The traceback loses the frames below the author's chunk (xpcall and this wrapper): their
// number is counted before the call, and Lua always shows the bottom frames of a long
// traceback, so cutting that many lines off its end is exact. On top, a phone's xpcall may
// call the handler through a function of its own (the simulator's does): one error raised
// on purpose before the file runs tells whether the handler's caller is where the error
// came from. The traceback is taken through pcall, one level further down.
//
// A line's number is fixed when the script logs it (the note of dropped lines when the note
// is written) and goes with every post of that line, so the PC knows a line that comes
// again because its reply was lost; string.format is taken before the script can change it.
constexpr std::string_view kWrapperHead = R"lua(;(function(src,...)
local ip,port,token,name,stopText,endPath,seqHead=@IP@,@PORT@,@TOKEN@,@NAME@,@STOP@,@END@,@SEQ@
local dbg=type(debug)=='table' and debug or {}
local function post(path,body)
local url='http://'..ip..':'..port..path
if type(http)=='table' and type(http.post)=='function' then return pcall(http.post,url,1,'{}',body) end
pcall(require,'sz')
local okh,ht=pcall(require,'szocket.http')
local okl,l=pcall(require,'ltn12')
if not(okh and okl and type(ht)=='table' and type(l)=='table') then return false end
local old=ht.TIMEOUT
ht.TIMEOUT=2
local r=pcall(ht.request,{url=url,method='POST',headers={['Content-Type']='application/x-www-form-urlencoded',['Content-Length']=#body},source=l.source.string(body),sink=l.sink.table({})})
ht.TIMEOUT=old
return r
end
local lg=nLog
local pre=false
if type(lg)=='function' and dbg.getinfo then
local i,me=dbg.getinfo(lg,'S'),dbg.getinfo(1,'S')
pre=(i and me and i.what=='Lua' and i.source==me.source and i.linedefined==1) or false
end
local function stopped(e) return type(e)=='string' and string.find(e,stopText,1,true)~=nil end
local mine,own
local q,qn,qh,qt,qb,dropped,lastTry={},{},1,0,0,0,nil
local num,note,noteNum,fmt=0,nil,nil,string.format
local clock,gap=os.time,3
do local okc,sk=pcall(require,'szocket') if okc and type(sk)=='table' and type(sk.gettime)=='function' then clock,gap=sk.gettime,2 end end
local function send(t,k)
if token~='' then t=seqHead..token..' '..fmt('%d',k)..'\r\n'..t end
local ht
if not(type(http)=='table' and type(http.post)=='function') then
local okh,m=pcall(require,'szocket.http')
if okh and type(m)=='table' then ht=m end
end
local old=ht and ht.TIMEOUT
if ht then ht.TIMEOUT=2 end
local before=rawget(_G,'nLog')
local ok,r=pcall(lg,t)
if ht then ht.TIMEOUT=old end
local g=rawget(_G,'nLog')
if g~=before then
if g~=lg and type(g)=='function' then own=g end
_G.nLog=before
end
if not ok and stopped(r) then error(r,0) end
return ok and r==true
end
local function toOwn(t) if type(own)=='function' then pcall(own,t) else pcall(print,t) end end
local function enqueue(t,k)
t='(延迟 '..os.date('%H:%M:%S')..')'..t
qt=qt+1 q[qt]=t qn[qt]=k qb=qb+#t
while qt-qh+1>@MAXLINES@ or (qb>@MAXBYTES@ and qh<qt) do
qb=qb-#q[qh] q[qh]=nil qn[qh]=nil qh=qh+1 dropped=dropped+1
end
end
local function idle() return qh>qt and dropped==0 and not note end
local function flush(force)
if idle() then return true end
local t=clock()
if not force and lastTry and t-lastTry<gap then return false end
lastTry=t
while true do
if not note and dropped>0 then
num=num+1 note,noteNum='(延迟) 已丢弃 '..dropped..' 行较早的日志',num dropped=0
end
if not note then break end
if not send(note,noteNum) then return false end
note=nil
end
while qh<=qt do
if not send(q[qh],qn[qh]) then return false end
qb=qb-#q[qh] q[qh]=nil qn[qh]=nil qh=qh+1
end
return true
end
local function deliver(t)
num=num+1
local k=num
if flush(false) and send(t,k) then return true end
if idle() then lastTry=clock() end
enqueue(t,k) toOwn(t)
return false
end
local function drain()
for k=1,3 do
if flush(true) then return end
if k<3 and type(sys)=='table' and type(sys.msleep)=='function' then
local oks,e=pcall(sys.msleep,2000)
if not oks and stopped(e) then error(e,0) end
end
end
end
if pre then
mine=function(m)
m=tostring(m):gsub('%[DATE%]',os.date('[%Y-%m-%d %H:%M:%S]'))
if string.find(m,'[LINE]',1,true) then
local i=dbg.getinfo(2,'l')
m=m:gsub('%[LINE%]','['..tostring(i and i.currentline)..']')
end
return deliver(m)
end
_G.nLog=mine
end
local function say(t)
if mine then
local ok,e=pcall(deliver,t)
if not ok and stopped(e) then error(e,0) end
return
end
local f=lg
if pre then
local ok,r=pcall(lg,t)
if ok and r==true then return end
f=nLog
if f==lg then f=nil end
end
if type(f)=='function' then pcall(f,t) else pcall(print,t) end
end
local n=select('#',...)
local a={...}
local up=table.unpack or unpack
local depth=0
if dbg.getinfo then while depth<40 and dbg.getinfo(depth+1,'S') do depth=depth+1 end end
local f,e
if _VERSION=='Lua 5.1' then f,e=loadstring(src,name) else f,e=load(src,name,'t') end
local ok,tb=false,nil
local wrapped=0
if dbg.getinfo then
local function thrower() local t=nil return t.x end
xpcall(thrower,function() local i=dbg.getinfo(2,'f') if i and i.func~=thrower then wrapped=1 end end)
end
if f then
local below=depth+1
local function handler(m)
if stopped(m) or type(dbg.traceback)~='function' then return m end
local okt,t=pcall(dbg.traceback,'',2+wrapped+1)
if okt and type(t)=='string' then
local lines={}
for l in string.gmatch(t,'[^\n]+') do lines[#lines+1]=l end
for _=1,below do
if #lines<2 or string.find(lines[#lines],'^%s*%.%.%.') then break end
lines[#lines]=nil
end
tb=table.concat(lines,'\n')
end
return m
end
if n>0 and _VERSION=='Lua 5.1' then
below=below+1
ok,e=xpcall(function() local _=f(up(a,1,n)) end,handler)
else
ok,e=xpcall(f,handler,up(a,1,n))
end
end
if ok then if mine then drain() end post(endPath,token..' ok') return end
if stopped(e) then error(e,0) end
local m=e
if type(m)=='number' then m=tostring(m)
elseif type(m)~='string' then
local mt=getmetatable(m)
local okm,s=pcall(tostring,m)
if type(mt)=='table' and mt.__tostring and okm and type(s)=='string' then m=s else m='(error object is a '..type(e)..' value)' end
end
say((f and '运行错误 ' or '语法错误 ')..m..(tb and '\n'..tb or ''))
if mine then drain() end
post(endPath,token..' error')
error(e,0)
end)()lua";

// A Lua string literal holding exactly these bytes, whatever they are.
std::string LuaQuoted(std::string_view text) {
  std::string out = "'";
  for (unsigned char c : text) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                       c == '.' || c == '_' || c == '-' || c == ' ' || c == '@' || c == '/' ||
                       c == ':';
    if (plain) {
      out += static_cast<char>(c);
    } else {
      char escape[5];
      std::snprintf(escape, sizeof escape, "\\%03u", c);
      out += escape;
    }
  }
  out += '\'';
  return out;
}

std::string ReportingWrapperHead(const std::string& localIp, int logPort,
                                 const PackageOptions& options) {
  const std::pair<std::string_view, std::string> pieces[] = {
      {"@IP@", LuaQuoted(localIp)},
      {"@PORT@", std::to_string(logPort)},
      {"@TOKEN@", LuaQuoted(options.runToken)},
      {"@NAME@", LuaQuoted("@" + options.scriptName)},
      {"@STOP@", LuaQuoted(kStopErrorText)},
      {"@END@", LuaQuoted(kRunEndPath)},
      {"@SEQ@", LuaQuoted(kLogSequenceHead)},
      {"@MAXLINES@", std::to_string(kLateQueueLines)},
      {"@MAXBYTES@", std::to_string(kLateQueueBytes)},
  };
  std::string head(kWrapperHead);
  for (const auto& [key, value] : pieces) head.replace(head.find(key), key.size(), value);
  return head;
}

}  // namespace

std::string_view LogPreludeHead() { return kHead; }

std::string LogPrelude(const std::string& localIp, int logPort) {
  std::string line(kHead);
  line += localIp;
  line += "',";
  line += std::to_string(logPort);
  line += ")end) sys.msleep(100)\r\n";
  return line;
}

bool ReadScriptFile(const std::string& path, std::string& bytes) {
  bytes.clear();
  return ReadFileBytes(path, bytes);
}

std::string WriteScriptBody(std::string_view combined) {
  // Base64 needs no JSON escaping, so the two members are written as they must appear.
  static constexpr std::string_view kOpen = "{\"filename\":\"Zoru_test.lua\",\"data\":\"";
  static constexpr std::string_view kClose = "\"}";
  std::string body;
  body.reserve(kOpen.size() + (combined.size() + 2) / 3 * 4 + kClose.size());
  body += kOpen;
  AppendBase64(combined, body);
  body += kClose;
  return body;
}

std::size_t SourceStart(std::string_view fileBytes) {
  std::size_t start = fileBytes.starts_with(kUtf8Bom) ? kUtf8Bom.size() : 0;
  if (start < fileBytes.size() && fileBytes[start] == '#') {
    const std::size_t lf = fileBytes.find('\n', start);
    start = lf == std::string_view::npos ? fileBytes.size() : lf;
  }
  return start;
}

std::size_t LongBracketLevel(std::string_view text) {
  // Levels that "]" + n "=" + "]" would close too early: every such run in the text, and a
  // text that ends in "]" + n "=", which the closing bracket's own "]" would complete.
  constexpr std::size_t kMarked = 256;
  bool used[kMarked + 1] = {};
  std::size_t highest = 0;
  auto mark = [&](std::size_t level) {
    if (level <= kMarked) used[level] = true;
    if (level > highest) highest = level;
  };
  const char* p = text.data();
  const char* end = p + text.size();
  while (p < end) {
    const void* hit = std::memchr(p, ']', static_cast<std::size_t>(end - p));
    if (!hit) break;
    const char* q = static_cast<const char*>(hit) + 1;
    const char* eq = q;
    while (q < end && *q == '=') ++q;
    if (q == end || *q == ']') mark(static_cast<std::size_t>(q - eq));
    p = q;  // q is the next "]" or past the run; either may start the next check
  }
  for (std::size_t n = 1; n <= kMarked; ++n)
    if (!used[n]) return n;
  return highest + 1;
}

ScriptPackage PackageScript(std::string fileBytes, const std::string& localIp, int logPort,
                            const PackageOptions& options, std::string_view preload) {
  ScriptPackage package;
  package.scriptName = options.scriptName;
  const std::size_t start = SourceStart(fileBytes);
  package.validUtf8 =
      IsUtf8(std::string_view(fileBytes).substr(fileBytes.starts_with(kUtf8Bom) ? 3 : 0));
  const std::string prelude = LogPrelude(localIp, logPort);
  if (!options.reportErrors) {
    // The prelude is plain ASCII, so it needs no conversion; the file's bytes go as they
    // are, and the syntax check sees the very bytes that will run.
    package.combined.reserve(prelude.size() + fileBytes.size());
    package.combined = prelude;
    package.combined += fileBytes;
    package.writeScriptBody = WriteScriptBody(package.combined);
    return package;
  }
  fileBytes.erase(0, start);
  const std::size_t level = LongBracketLevel(fileBytes);
  const std::string head = ReportingWrapperHead(localIp, logPort, options);
  const std::string equals(level, '=');
  // The line break right after the opening bracket is not part of a long string.
  const std::string open = "[" + equals + "[\n";
  const std::string close = "]" + equals + "],...)\n";
  std::string& combined = package.combined;
  combined.reserve(prelude.size() + preload.size() + head.size() + open.size() + fileBytes.size() +
                   close.size());
  combined += prelude;
  combined += preload;
  combined += head;
  combined += open;
  combined += fileBytes;
  combined += close;
  package.writeScriptBody = WriteScriptBody(combined);
  // The phone checks what load will compile, so its line numbers are the file's own.
  package.code = std::move(fileBytes);
  package.checkIsCombined = false;
  package.checkLineOffset = 0;
  return package;
}

std::string NewRunToken() {
  std::random_device source;
  static const char kHex[] = "0123456789abcdef";
  std::string token;
  for (int i = 0; i < 4; ++i) {
    const std::uint32_t v = source();
    for (int k = 0; k < 8; ++k) token += kHex[(v >> (k * 4)) & 15];
  }
  return token;
}

RunEnd ReadRunEnd(std::string_view path, std::string_view body, std::string_view token) {
  if (path != kRunEndPath || token.empty()) return RunEnd::kNone;
  if (!body.starts_with(token) || body.size() <= token.size() || body[token.size()] != ' ')
    return RunEnd::kNone;
  const std::string_view outcome = body.substr(token.size() + 1);
  if (outcome == "ok") return RunEnd::kOk;
  if (outcome == "error") return RunEnd::kError;
  return RunEnd::kNone;
}

}  // namespace zorulua
