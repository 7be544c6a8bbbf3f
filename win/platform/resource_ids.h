// Numbers of the resources embedded in zorulua.exe (resources/zorulua.rc).
#pragma once

#define ZORULUA_PICTURE_BACKGROUND 101
#define ZORULUA_PICTURE_RUN 102
#define ZORULUA_PICTURE_STOP 103
#define ZORULUA_PICTURE_LOG 104
#define ZORULUA_PICTURE_SCRIPT 105
#define ZORULUA_PICTURE_DEVICE 106
#define ZORULUA_PICTURE_EXIT 107

// The program's icon (resources/zorulua.ico, every size in one group).
#define ZORULUA_ICON_PROGRAM 1
