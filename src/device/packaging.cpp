#include "device/packaging.h"

#include "util/codecs.h"
#include "util/file_io.h"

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
  std::string body = "{\"filename\":\"";
  body += kUploadFileName;
  body += "\",\"data\":\"";
  body += Base64Encode(combined);
  body += "\"}";
  return body;
}

ScriptPackage PackageScript(const std::string& fileBytes, const std::string& localIp, int logPort) {
  ScriptPackage package;
  // The prelude is plain ASCII, so it needs no conversion; the file's bytes go as they are,
  // and the syntax check sees the very bytes that will run.
  package.combined = LogPrelude(localIp, logPort) + fileBytes;
  package.checkSyntaxBody = package.combined;
  package.writeScriptBody = WriteScriptBody(package.combined);
  return package;
}

}  // namespace zorulua
