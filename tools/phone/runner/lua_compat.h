// The one Lua API the script runner is written against, whichever engine it is built for:
// the engine's own header (chosen by the build), and the few 5.2+ calls that Lua 5.1 and
// LuaJIT lack, made from what they have.
#pragma once
#include ZORULUA_LUA_HPP

#ifndef LUA_OK
#define LUA_OK 0
#endif

namespace phone::lua {

#if LUA_VERSION_NUM >= 504
inline void PushFail(lua_State* L) { luaL_pushfail(L); }
#else
inline void PushFail(lua_State* L) { lua_pushnil(L); }
#endif

// luaL_tolstring: the value as print shows it, pushed; may raise (a __tostring that fails).
#if LUA_VERSION_NUM >= 502
inline const char* ToText(lua_State* L, int idx, size_t* len) {
  return luaL_tolstring(L, idx, len);
}
#else
inline const char* ToText(lua_State* L, int idx, size_t* len) {
  if (idx < 0) idx = lua_gettop(L) + idx + 1;
  if (luaL_callmeta(L, idx, "__tostring")) {
    if (!lua_isstring(L, -1)) luaL_error(L, "'__tostring' must return a string");
    return lua_tolstring(L, -1, len);
  }
  switch (lua_type(L, idx)) {
    case LUA_TNUMBER:
    case LUA_TSTRING:
      lua_pushvalue(L, idx);
      break;
    case LUA_TBOOLEAN:
      lua_pushstring(L, lua_toboolean(L, idx) ? "true" : "false");
      break;
    case LUA_TNIL:
      lua_pushliteral(L, "nil");
      break;
    default:
      lua_pushfstring(L, "%s: %p", luaL_typename(L, idx), lua_topointer(L, idx));
      break;
  }
  return lua_tolstring(L, -1, len);
}
#endif

// Source text only: a precompiled chunk (it starts with the escape byte) can bring the
// interpreter down. 5.1 has no mode argument, so the first byte is looked at here.
inline int LoadText(lua_State* L, const char* text, size_t len, const char* chunkName) {
#if LUA_VERSION_NUM >= 502 || defined(LUAJIT_VERSION)
  return luaL_loadbufferx(L, text, len, chunkName, "t");
#else
  if (len > 0 && text[0] == '\x1b') {
    lua_pushfstring(L, "%s: attempt to load a binary chunk (mode is 't')", chunkName);
    return LUA_ERRSYNTAX;
  }
  return luaL_loadbuffer(L, text, len, chunkName);
#endif
}

// The message and stack traceback of an error, as the stand-alone interpreters write it;
// level counts from the function that raised.
inline void PushTraceback(lua_State* L, const char* msg, int level) {
#if LUA_VERSION_NUM >= 502 || defined(LUAJIT_VERSION)
  luaL_traceback(L, L, msg, level);
#else
  // debug.traceback as it was before any script ran (kept in the registry).
  lua_getfield(L, LUA_REGISTRYINDEX, "zorulua.traceback");
  lua_pushstring(L, msg);
  lua_pushinteger(L, level + 1);  // one more: this call is a level of its own
  lua_call(L, 2, 1);
#endif
}

inline const char* EngineName() {
#ifdef LUAJIT_VERSION
  return LUAJIT_VERSION;
#else
  return LUA_RELEASE;
#endif
}

}  // namespace phone::lua
