// Load-region words of this build's system software image (region 0 starts
// at the image's load address). Region 5 is empty: its lengths have no
// initialiser and start as zero.
#include "JorvFwLoader_RegionInfo.h"

UINT32 Region0RoBase = 0xA0001000;
UINT32 Region0RoLength = 0x004DFD74;
UINT32 Region0RwBase = 0xA0506000;
UINT32 Region0RwLength = 0x00072990;
UINT32 Region5RoBase = 0xA04E0D80;
UINT32 Region5RoLength;
UINT32 Region5RwBase = 0xA05789A0;
UINT32 Region5RwLength;
UINT32 LinkerStubBase = 0xA03DDF20;
UINT32 LinkerStubLength = 0x78;
UINT32 DspBufBase = 0xA04E1000;
UINT32 DspBufLength = 0x00024A78;
