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

// The code after the prelude, around the file's text, in pieces: Lua 5.1 to 5.4 and LuaJIT
// alike. Pieces in @...@ are filled in by ReportingWrapperHead. The ";" in front keeps the
// prelude's last call from taking the wrapper's parenthesis as its own argument list.
constexpr std::string_view kWrapperOpen = R"lua(;(function(src,...)
local ip,port,token,name,stopText,endPath,seqHead,batchHead=@IP@,@PORT@,@TOKEN@,@NAME@,@STOP@,@END@,@SEQ@,@BATCH@
)lua";

// Everything the wrapper calls is taken here, before the author's code runs, so that no
// global the script sets (its own `http`, a new string metatable, a replaced `tostring`)
// can take the log channel, the end message or the error with it. Strings are never used
// as objects (s:gsub) for the same reason. An engine may lack `debug` or parts of the base
// library: whatever is missing leaves a nil here, and each use below degrades.
constexpr std::string_view kWrapperCaptures =
    R"lua(local G,type,tostring,pcall,error,select,getmetatable=_G,type,tostring,pcall,error,select,getmetatable
local xp=type(xpcall)=='function' and xpcall or nil
local function lib(t) if type(t)=='table' then return t end return {} end
local str,tbl,osl,dbg=lib(string),lib(table),lib(os),lib(debug)
local find,gsub,gmatch,fmt=str.find,str.gsub,str.gmatch,str.format
local concat,unpack=tbl.concat,tbl.unpack or unpack
local date,clock,gap=osl.date,osl.time,3
local getinfo,traceback,getupvalue=dbg.getinfo,dbg.traceback,dbg.getupvalue
local loadText,loadStr=load,loadstring
local phonePrint,lg=print,nLog
local sleepMs=type(sys)=='table' and type(sys.msleep)=='function' and sys.msleep or nil
local req=type(require)=='function' and require or nil
local function need(m) if req then local ok,v=pcall(req,m) if ok and type(v)=='table' then return v end end end
do local sk=need('szocket')
if sk and type(sk.gettime)=='function' then clock,gap=sk.gettime,2 end
if not sleepMs and sk and type(sk.sleep)=='function' then local s=sk.sleep sleepMs=function(ms) s(ms/1000) end end
end
local function stopped(e) return type(e)=='string' and (e==stopText or (find~=nil and find(e,stopText,1,true)~=nil)) end
local function rethrow(ok,e) if not ok and stopped(e) then error(e,0) end end
local function text(n) if fmt then return fmt('%d',n) end return tostring(n) end
local function count(...) if select then return select('#',...) end return #{...} end
local function join(t,sep) if concat then return concat(t,sep) end local s='' for i=1,#t do s=(i>1 and s..sep or s)..t[i] end return s end
local function hhmmss() if date then return date('%H:%M:%S') end return '' end
local spent=0
local function now() if clock then local ok,t=pcall(clock) if ok and type(t)=='number' then return t end end return spent end
local function pause(ms) spent=spent+ms/1000 if sleepMs then rethrow(pcall(sleepMs,ms)) end end
)lua";

// The poster, chosen as the prelude chooses it: the phone's http.post when there is one,
// else LuaSocket under the phone's names. True when the PC answered 200.
constexpr std::string_view kWrapperPoster = R"lua(local post
do local h=type(http)=='table' and http or nil
if h and type(h.post)=='function' then
local hp=h.post
post=function(url,body,tm) local ok,st=pcall(hp,url,tm or 2,'{}',body) rethrow(ok,st) return ok and st==200 end
else
need('sz')
local ht,l=need('szocket.http'),need('ltn12')
local rq=ht and ht.request
local from=l and type(l.source)=='table' and l.source.string
local into=l and type(l.sink)=='table' and l.sink.table
if type(rq)=='function' and type(from)=='function' and type(into)=='function' then
post=function(url,body,tm)
local old=ht.TIMEOUT ht.TIMEOUT=tm or 2
local ok,r,c=pcall(rq,{url=url,method='POST',headers={['Content-Type']='application/x-www-form-urlencoded',['Content-Length']=#body},source=from(body),sink=into({})})
ht.TIMEOUT=old
rethrow(ok,r)
return ok and r~=nil and c==200
end
end
end
end
local own=phonePrint
if type(lg)=='function' and type(getupvalue)=='function' then
for i=1,20 do local ok,k,v=pcall(getupvalue,lg,i) if not ok or k==nil then break end if k=='nl' then if type(v)=='function' then own=v end break end end
end
)lua";

// The phone-side queue. Every line gets its number when the script logs it and keeps it
// through every post, so that the PC shows a line again posted (its reply was lost) once.
// A post carries the oldest waiting lines, up to a bound in lines and bytes: one line in the
// single form "nSeq <token> <n>" CR LF <text>, several as a batch
//   "nBatch <token> <count>" CR LF, then per line "<n> <bytes>" CR LF <text>
// One nLog call posts at most once. After a post that took d seconds, lines only queue for
// PACE * d (at most HOLD), so that a slow link does not set the script's pace; after a
// failed post no other is tried for `gap` seconds, so a script never waits on a dead network
// for more than one post's time-out. A line that could not go because posts failed (or a
// backlog beyond one batch) is late: marked with the time of its call, and also written to
// the phone's own log at once. A line merely held for the pace is not late, and the hold
// ends early once a whole batch waits: a tight loop on a fast link would otherwise gather
// more than one post carries while it holds, and the rest would go late (or, past the
// queue's bound, be dropped) though no post failed.
constexpr std::string_view kWrapperQueue =
    R"lua(local q,qn,qa,qp,qh,qt,qm,qb,dropped,num,note,noteNum,failedAt,holdTill={},{},{},{},1,0,1,0,0,0,nil,nil,nil,nil
local logIp=ip
local function url(path,where) return 'http://'..where..':'..port..path end
local function timed(u,body)
local t0=now()
local ok=post(u,body)
local t1=now()
local d=(t1-t0)*@PACE@
if d>@HOLD@ then d=@HOLD@ elseif d<0 then d=0 end
holdTill=t1+d
return ok,t1
end
local function postLines()
if dropped>0 and not note then num=num+1 note,noteNum='(延迟) 已丢弃 '..text(dropped)..' 行较早的日志',num dropped=0 end
local items,nums,n,bytes,i={},{},0,0,qh
if note then n=1 items[1]=note nums[1]=noteNum bytes=#note end
while i<=qt and n<@BATCHLINES@ and (n==0 or bytes+#q[i]<=@BATCHBYTES@) do n=n+1 items[n]=q[i] nums[n]=qn[i] bytes=bytes+#q[i] i=i+1 end
if n==0 then return true end
local body
if token=='' then n=1 body=items[1]
elseif n==1 then body=seqHead..token..' '..text(nums[1])..'\r\n'..items[1]
else
local parts={batchHead..token..' '..text(n)..'\r\n'}
for k=1,n do parts[k+1]=text(nums[k])..' '..text(#items[k])..'\r\n'..items[k] end
body=join(parts,'')
end
local ok,t=timed(url('/nLog',logIp),body)
if not ok then failedAt=t return false end
failedAt=nil
if note then note=nil n=n-1 end
for _=1,n do qb=qb-#q[qh] q[qh]=nil qn[qh]=nil qa[qh]=nil qp[qh]=nil qh=qh+1 end
return true
end
local function markLate()
if qm<qh then qm=qh end
while qm<=qt do
local t=q[qm]
local m='(延迟 '..qa[qm]..')'..t
qb=qb+#m-#t q[qm]=m
if not qp[qm] and type(own)=='function' then rethrow(pcall(own,t)) end
qm=qm+1
end
while qt-qh+1>@MAXLINES@ or (qb>@MAXBYTES@ and qh<qt) do
qb=qb-#q[qh] q[qh]=nil qn[qh]=nil qa[qh]=nil qp[qh]=nil qh=qh+1 dropped=dropped+1
end
end
local function deliver(t,onPhone)
num=num+1
qt=qt+1 q[qt]=t qn[qt]=num qa[qt]=hhmmss() qp[qt]=onPhone qb=qb+#t
local t0=now()
if failedAt==nil or t0-failedAt>=gap then
if holdTill~=nil and t0<holdTill and failedAt==nil and qt-qh+1<@BATCHLINES@ and qb<@BATCHBYTES@ then return true end
postLines()
end
if qt<qh then return true end
markLate()
return false
end
local function waiting() return qh<=qt or note~=nil or dropped>0 end
)lua";

// The end of a run: what still waits goes while posts make progress, then the end message,
// tried on its own for a while with a longer time-out each (bounds in packaging.h): without
// it the PC cannot tell a script that ended from one ended on the phone. It carries the
// run's last line number, so that the PC can count the lines it never received.
constexpr std::string_view kWrapperEnd = R"lua(local function finish(outcome)
if not post then return end
local start=now()
local last,fails=start,0
while waiting() do
if postLines() then last,fails=now(),0
else
fails=fails+1
local t=now()
if t-last>=@STALL@ or t-start>=@DRAINMAX@ or fails>=@MAXFAILS@ then break end
pause(1000)
end
if now()-start>=@DRAINMAX@ then break end
end
local body=token..' '..outcome..' '..text(num)
local from=now()
for k=1,@MAXFAILS@ do
if post(url(endPath,ip),body,@ENDPOST@) then return end
if now()-from>=@ENDSECS@ then return end
pause(1000)
end
end
)lua";

// nLog, setNLogIP and print, once the log channel stands. print still prints on the phone
// and sends its line as Lua's print forms it, marked "(print) " in front. Lines held for the
// pace go before setNLogIP points the log elsewhere: each goes where the log pointed when
// it was logged.
constexpr std::string_view kWrapperLogFunctions = R"lua(local mine
if post then
mine=function(m)
m=tostring(m)
if find and gsub then
if date and find(m,'[DATE]',1,true) then m=gsub(m,'%[DATE%]',date('[%Y-%m-%d %H:%M:%S]')) end
if find(m,'[LINE]',1,true) then local i=getinfo and getinfo(2,'l') m=gsub(m,'%[LINE%]','['..tostring(i and i.currentline)..']') end
end
return deliver(m)
end
G.nLog=mine
local set=G.setNLogIP
G.setNLogIP=function(x) if qh<=qt and failedAt==nil then postLines() end logIp=tostring(x) if type(set)=='function' then set(x) end end
if type(phonePrint)=='function' then
G.print=function(...)
phonePrint(...)
local n,a,parts=count(...),{...},{}
for k=1,n do parts[k]=tostring(a[k]) end
deliver('(print) '..join(parts,'\t'),true)
end
end
end
local function say(t)
if mine then rethrow(pcall(deliver,t)) return end
local f=type(lg)=='function' and lg or phonePrint
if type(f)=='function' then rethrow(pcall(f,t)) end
end
)lua";

// Compiling and running the file. Its chunk name is the file's, so every line and name the
// phone reports is the author's own.
//
// The traceback shows the author's frames only, each engine's own way. Both ends are found
// by what the frames are: one error raised on purpose before the file runs tells how far
// from the handler the error's own frame is (a phone's xpcall may call the handler through
// a function of its own) and how many frames xpcall itself takes (none on LuaJIT, one on
// stock Lua); the frames from this function down are counted here. Lua always shows the
// bottom frames of a long traceback, so cutting that many lines off its end is exact.
constexpr std::string_view kWrapperRun = R"lua(local n=count(...)
local a={...}
local f,e
do local ok,r1,r2
if _VERSION=='Lua 5.1' then
if type(loadStr)=='function' then ok,r1,r2=pcall(loadStr,src,name)
elseif type(loadText)=='function' then local s=src ok,r1,r2=pcall(loadText,function() local r=s s=nil return r end,name) end
elseif type(loadText)=='function' then ok,r1,r2=pcall(loadText,src,name,'t')
elseif type(loadStr)=='function' then ok,r1,r2=pcall(loadStr,src,name) end
if ok then f,e=r1,r2 elseif ok==false then rethrow(false,r1) e=r1 end
end
if not f and e==nil then
local m='手机的脚本引擎不支持 load,请设置 错误回传=0'
say('运行错误 '..m)
finish('error')
error(m,0)
end
local skip,xframes,below=0,nil,0
local me=getinfo and getinfo(1,'f')
me=me and me.func
if me then
while below<200 and getinfo(below+1,'S') do below=below+1 end
if xp then
local function thrower() local t=nil return t.x end
xp(thrower,function()
local k=2
while true do local i=k<40 and getinfo(k,'f') if not i then return end if i.func==thrower then break end k=k+1 end
for w=k+1,k+40 do local i=getinfo(w,'f') if not i then return end if i.func==me then skip,xframes=k-2,w-k-1 return end end
end)
end
end
local ok,tb,runner=false,nil,nil
if f then
local function handler(m)
if stopped(m) or type(traceback)~='function' or not xframes or not gmatch then return m end
pcall(function()
local h=2
while true do local i=h<10 and getinfo(h,'f') if not i then return end if i.func==handler then break end h=h+1 end
local t=traceback('',h+1+skip)
if type(t)~='string' then return end
local lines={}
for l in gmatch(t,'[^\n]+') do lines[#lines+1]=l end
for _=1,below+xframes+(runner and 1 or 0) do
if #lines<2 or find(lines[#lines],'^%s*%.%.%.') then break end
lines[#lines]=nil
end
tb=join(lines,'\n')
end)
return m
end
if not xp then ok,e=pcall(f,...)
elseif n>0 and _VERSION=='Lua 5.1' and unpack then
runner=function() local _=f(unpack(a,1,n)) end
ok,e=xp(runner,handler)
else ok,e=xp(f,handler,...) end
end
if ok then finish('ok') return end
if stopped(e) then error(e,0) end
local m=e
if type(m)=='number' then m=tostring(m)
elseif type(m)~='string' then
local mt=getmetatable and getmetatable(m)
local okm,s=pcall(tostring,m)
if type(mt)=='table' and mt.__tostring and okm and type(s)=='string' then m=s else m='(error object is a '..type(e)..' value)' end
end
say((f and '运行错误 ' or '语法错误 ')..m..(tb and '\n'..tb or ''))
finish('error')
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
      {"@BATCH@", LuaQuoted(kLogBatchHead)},
      {"@BATCHLINES@", std::to_string(kMaxBatchLines)},
      {"@BATCHBYTES@", std::to_string(kBatchBytes)},
      {"@MAXLINES@", std::to_string(kLateQueueLines)},
      {"@MAXBYTES@", std::to_string(kLateQueueBytes)},
      {"@STALL@", std::to_string(kDrainStallSeconds)},
      {"@DRAINMAX@", std::to_string(kDrainMaxSeconds)},
      {"@MAXFAILS@", std::to_string(kDrainMaxFailures)},
      {"@PACE@", std::to_string(kPostPaceFactor)},
      {"@ENDPOST@", std::to_string(kEndPostSeconds)},
      {"@ENDSECS@", std::to_string(kEndMessageSeconds)},
      {"@HOLD@", std::to_string(kPostHoldMaxMs / 1000.0)},
  };
  std::string head;
  for (std::string_view piece : {kWrapperOpen, kWrapperCaptures, kWrapperPoster, kWrapperQueue,
                                 kWrapperEnd, kWrapperLogFunctions, kWrapperRun})
    head += piece;
  for (const auto& [key, value] : pieces)
    for (std::size_t at = head.find(key); at != std::string::npos; at = head.find(key, at))
      head.replace(at, key.size(), value), at += value.size();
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

RunEndMessage ReadRunEndMessage(std::string_view path, std::string_view body,
                                std::string_view token) {
  RunEndMessage end;
  if (path != kRunEndPath || token.empty()) return end;
  if (!body.starts_with(token) || body.size() <= token.size() || body[token.size()] != ' ')
    return end;
  std::string_view outcome = body.substr(token.size() + 1);
  std::optional<std::uint64_t> last;
  if (const std::size_t space = outcome.find(' '); space != std::string_view::npos) {
    // The last line's number: decimal, no sign, no leading zero, at most 18 digits.
    const std::string_view digits = outcome.substr(space + 1);
    if (digits.empty() || digits.size() > 18 || (digits[0] == '0' && digits.size() > 1)) return end;
    std::uint64_t n = 0;
    for (char c : digits) {
      if (c < '0' || c > '9') return end;
      n = n * 10 + static_cast<std::uint64_t>(c - '0');
    }
    last = n;
    outcome = outcome.substr(0, space);
  }
  if (outcome == "ok")
    end.outcome = RunEnd::kOk;
  else if (outcome == "error")
    end.outcome = RunEnd::kError;
  else
    return end;
  end.lastLine = last;
  return end;
}

RunEnd ReadRunEnd(std::string_view path, std::string_view body, std::string_view token) {
  return ReadRunEndMessage(path, body, token).outcome;
}

}  // namespace zorulua
