# The full scene through tdnsim: --check against the one-GPU pass-through, --ddi, --set.

# The pass-through device against the one-GPU pass-through: on one GPU, on a pair the
# module passes through, on every device interface, on timelines whose queries answer late,
# and the basic scene.
tdnsim_case(CheckOnOneGpuFindsEveryFrameEqual EXIT 0
  OUTPUT "adapter: pass-through, frames: 3 of 3.*frame 0: draws GPU 0 4, shown on GPU 0\nframe 1: draws GPU 0 4, shown on GPU 0\nframe 2: draws GPU 0 4, shown on GPU 0\ncheck: 3 frames equal to the one-GPU pass-through's\n"
  ARGS --gpus 1 --check)
tdnsim_case(CheckOnAPassedThroughPairFindsEveryFrameEqual EXIT 0
  OUTPUT "adapter: pass-through, frames: 2 of 2.*check: 2 frames equal to the one-GPU pass-through's\n"
  ARGS --gpus 2 --frames 2 --check)
foreach(ddi 10.0 10.1 11.0)
  tdnsim_case(CheckOnDeviceInterface${ddi} EXIT 0 OUTPUT "check: 2 frames equal to the one-GPU pass-through's\n"
    ARGS --ddi ${ddi} --frames 2 --check)
endforeach()
tdnsim_case(CheckOnTimelinesWithLateQueries EXIT 0 OUTPUT "check: 2 frames equal to the one-GPU pass-through's\n"
  ARGS --frames 2 --gpu-cost Draw=300,QueryEnd=300 --check)
tdnsim_case(CheckOfTheBasicScene EXIT 0
  OUTPUT "frame 0: draws GPU 0 2, shown on GPU 0\n.*check: 3 frames equal to the one-GPU pass-through's\n"
  ARGS --scene basic --check)
# A failure in the checked run ends it with its own reason; no comparison is made.
tdnsim_case(CheckedRunThatFailsSaysWhy EXIT 1 OUTPUT "tdnsim: Frame 0 failed with 0x80004005\n"
  ARGS --check --fail ResourceResolveSubresource)

# --set writes the word's registry value, which the module reads; bad words and values are
# refused with the reason.
tdnsim_case(SetWordIsReadAsARegistryOverride EXIT 0 OUTPUT " 149 EpMtEnable +0x00000000 +0  override\n"
  ARGS --frames 1 --settings --set EpMtEnable=0)
tdnsim_case(SetWordTakesHexadecimal EXIT 0 OUTPUT "XferStagingBudget +0x00012000 +73728  override\n"
  ARGS --frames 1 --settings --set XferStagingBudget=0x12000)
set(set_refusals
  "UnknownWord\;NoSuchWord=1\;--set: no settings word NoSuchWord \\(--settings lists them\\)"
  "WordInTheWrongCase\;epmtenable=1\;--set: no settings word epmtenable \\(did you mean EpMtEnable\\?\\)"
  "WordWithoutARegistryValue\;XlatMtRenderBufferGrowth=1\;--set: XlatMtRenderBufferGrowth is not read from the registry"
  "NotANumber\;EpMtEnable=yes\;--set EpMtEnable takes a number from 0 to 4294967295, not yes"
  "NegativeNumber\;EpMtEnable=-1\;--set EpMtEnable takes a number from 0 to 4294967295, not -1"
  "NumberPast32Bits\;EpMtEnable=0x100000000\;--set EpMtEnable takes a number from 0 to 4294967295"
  "NoValue\;EpMtEnable=\;--set takes NAME=VALUE"
  "NoName\;=1\;--set takes NAME=VALUE")
foreach(c ${set_refusals})
  list(GET c 0 name)
  list(GET c 1 arg)
  list(GET c 2 output)
  tdnsim_case(SetRefuses${name} EXIT 2 OUTPUT "${output}" ARGS --frames 1 --set ${arg})
endforeach()
tdnsim_case(DdiRefusesAnotherInterface EXIT 2 OUTPUT "--ddi takes 10.0, 10.1, 11.0 or 2.6" ARGS --ddi 11.1)
tdnsim_case(SceneRefusesAnotherName EXIT 2 OUTPUT "--scene takes full or basic" ARGS --scene all)

# The multi-GPU device against the one-GPU pass-through: the direct entries, the 10.1
# interface with the profile's GpuMt workers, the locked entries (kernel interface 0x2000,
# valid by flag 0x200 of the block), rendering on GPU 1 (the panel's AFR on GPU 1) with each
# frame shown on GPU 0, and a failed cross-GPU copy found. Both GPUs of the files are the
# maker's.
set(pair "kind = 2\ncount = 2\nlinkKind = 1\n")
foreach(g 0 1)
  string(APPEND pair "gpu${g}.family = 141\ngpu${g}.revision = 20\ngpu${g}.deviceId = 0x7340\n")
endforeach()
file(WRITE ${CMAKE_CURRENT_BINARY_DIR}/pair.txt "${pair}")
file(WRITE ${CMAKE_CURRENT_BINARY_DIR}/locked-pair.txt "${pair}flags = 0x200\ninterfaceVersion = 0x2000\n")
set(on_gpu1 "--topology ${CMAKE_CURRENT_BINARY_DIR}/pair.txt --set TdnPanelMode=2 --set TdnPanelGpu=1")
set(multi_gpu_check_cases
  "MultiGpuCheckDirect\;0\;adapter: multi-GPU.*check: 3 frames equal to the one-GPU pass-through's\n\;--gpus 2"
  "MultiGpuCheckInterface10.1\;0\;adapter: multi-GPU.*check: 3 frames equal to the one-GPU pass-through's\n\;--gpus 2 --ddi 10.1"
  "MultiGpuCheckLocked\;0\;Kernel interface: 0x2000\n.*adapter: multi-GPU.*check: 3 frames equal to the one-GPU pass-through's\n\;--topology ${CMAKE_CURRENT_BINARY_DIR}/locked-pair.txt"
  "MultiGpuCheckOnGpu1\;0\;frame 0: draws GPU 1 [0-9]+, shown on GPU 0, copies [0-9]+ \\([0-9]+ bytes\\)\nframe 1: draws GPU 1 [0-9]+, shown on GPU 0, copies [0-9]+ \\([0-9]+ bytes\\)\nframe 2: draws GPU 1 [0-9]+, shown on GPU 0, copies [0-9]+ \\([0-9]+ bytes\\)\ncheck: 3 frames equal\;${on_gpu1}"
  "MultiGpuCheckFindsAFailedCrossGpuCopy\;1\;tdnsim: --check: frame [0-9]+ differs at pixel\;${on_gpu1} --fail QopTransfer")
foreach(c ${multi_gpu_check_cases})
  list(GET c 0 name)
  list(GET c 1 exit)
  list(GET c 2 output)
  list(GET c 3 args)
  separate_arguments(args)
  tdnsim_case(${name} EXIT ${exit} OUTPUT "${output}" ARGS ${args} --exe TslGame.exe --set EpMtEnable=0 --check)
endforeach()

# Windowed AFR allowed (kernel interface 0x2200, compatibility bit 2 cleared): the frames are
# drawn by the GPUs in turn and each is shown on GPU 0, equal to the one-GPU frame.
foreach(n 2 4)
  set(group "kind = 2\ncount = ${n}\nlinkKind = 1\n")
  math(EXPR last "${n} - 1")
  foreach(g RANGE ${last})
    string(APPEND group "gpu${g}.family = 141\ngpu${g}.revision = 20\ngpu${g}.deviceId = 0x7340\n")
  endforeach()
  file(WRITE ${CMAKE_CURRENT_BINARY_DIR}/windowed-afr-${n}.txt "${group}flags = 0x200\ninterfaceVersion = 0x2200\n")
endforeach()
tdnsim_case(MultiGpuCheckAlternatesFramesOnTwo EXIT 0
  OUTPUT "frame 0: draws GPU 0 [0-9]+, shown on GPU 0, copies [0-9]+ \\([0-9]+ bytes\\)\nframe 1: draws GPU 1 [0-9]+, shown on GPU 0, copies [0-9]+ \\([0-9]+ bytes\\)\nframe 2: draws GPU 0 [0-9]+, shown on GPU 0, copies [0-9]+ \\([0-9]+ bytes\\)\nframe 3: draws GPU 1 [0-9]+, shown on GPU 0, copies [0-9]+ \\([0-9]+ bytes\\)\ncheck: 4 frames equal"
  ARGS --topology ${CMAKE_CURRENT_BINARY_DIR}/windowed-afr-2.txt --set AfrCompatBit2Mode=0 --frames 4
       --exe TslGame.exe --set EpMtEnable=0 --check)
tdnsim_case(MultiGpuCheckAlternatesFramesOnFour EXIT 0
  OUTPUT "frame 1: draws GPU 1 [0-9]+, shown on GPU 0, copies [0-9]+ \\([0-9]+ bytes\\)\nframe 2: draws GPU 2 [0-9]+, shown on GPU 0, copies [0-9]+ \\([0-9]+ bytes\\)\nframe 3: draws GPU 3 [0-9]+, shown on GPU 0, copies [0-9]+ \\([0-9]+ bytes\\)\nframe 4: draws GPU 0 [0-9]+, shown on GPU 0, copies [0-9]+ \\([0-9]+ bytes\\)\ncheck: 5 frames equal"
  ARGS --topology ${CMAKE_CURRENT_BINARY_DIR}/windowed-afr-4.txt --set AfrCompatBit2Mode=0 --frames 5
       --exe TslGame.exe --set EpMtEnable=0 --check)
tdnsim_case(CheckRefusesTheDirect3D9Adapter EXIT 2 OUTPUT "--check compares the Direct3D 10/11 scene, not --api 9"
  ARGS --api 9 --check)
