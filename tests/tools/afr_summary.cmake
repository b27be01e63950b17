# The AFR policy of a multi-GPU run as tdnsim prints it: the class the application gets, the
# start GPU, extra frames, frame slots and cycle, and the compatibility bits by name.
file(WRITE ${CMAKE_CURRENT_BINARY_DIR}/afr-2200-pair.txt "kind = 2\ncount = 2\nlinkKind = 1\nflags = 0x200\ninterfaceVersion = 0x2200\n")
set(afr_summary_cases
  "PlainClassOnAPair\;--gpus 2\;afr: class AfrPolicy, start GPU 0, extra frames 0, frame slots 2, cycle 2: GPU 0.0 GPU 1.0, compatibility bits 0x006 UpdateOthersEverywhere NoWindowedAfr\n"
  "ProfileClass\;--gpus 2 --exe TslGame.exe\;afr: class AfrPolicyFenceSyncB, start GPU 0,"
  "StartGpuAsked\;--gpus 2 --set AfrInitWord95=1\;afr: class AfrPolicy, start GPU 1, extra frames 0, frame slots 2, cycle 2:"
  "StartGpuPastTheGroup\;--gpus 3 --set HighPerfGpu=7\;afr: class AfrPolicy, start GPU 0, extra frames 0, frame slots 3, cycle 3: GPU 0.0 GPU 1.0 GPU 2.0,"
  "ExtraFrameAsked\;--gpus 2 --set AfrInitWord94=2\;, extra frames 1, frame slots 2, cycle 3: GPU 0.0 GPU 0.1 GPU 1.0,"
  "FourGpusKeepFourSlots\;--gpus 4 --set AfrInitWord94=3\;, extra frames 0, frame slots 4, cycle 4: GPU 0.0 GPU 1.0 GPU 2.0 GPU 3.0,"
  "CompatibilityBitSet\;--gpus 2 --set AfrCompatBit6Mode=2\;compatibility bits 0x046 UpdateOthersEverywhere NoWindowedAfr WorkReturnsToCurrent\n"
  "WindowedBitForcedBelowKernel2200\;--gpus 2 --set AfrCompatBit2Mode=0\;compatibility bits 0x006 UpdateOthersEverywhere NoWindowedAfr\n"
  "WindowedBitClearedFromKernel2200\;--topology ${CMAKE_CURRENT_BINARY_DIR}/afr-2200-pair.txt --set AfrCompatBit2Mode=0\;compatibility bits 0x002 UpdateOthersEverywhere\n")
foreach(c ${afr_summary_cases})
  list(GET c 0 name)
  list(GET c 1 args)
  list(GET c 2 output)
  separate_arguments(args)
  tdnsim_case(AfrSummary${name} EXIT 0 OUTPUT "${output}"
    ARGS --exe AFR-FriendlyD3D.exe ${args} --set EpMtEnable=0 --frames 1 --scene basic)
endforeach()
# The pass-through device has no AFR policy to print.
tdnsim_case(AfrSummaryAbsentOnOneGpu EXIT 0 OUTPUT "resources/copies per GPU: GPU 0 [0-9/]+\nwrote "
  ARGS --exe AFR-FriendlyD3D.exe --frames 1 --scene basic)

# --resources: each resource as the AFR policy placed it. The full-screen back buffer of a
# profile whose rule keeps every resource from being transferred carries that bit (with its
# copy) on top of a primary's words, without the transfer path; the override clears it again;
# the application's rules mark its vertex and constant buffers; on four GPUs the staging
# read-back lives on every GPU; a run on one GPU has no AFR policy to place anything.
set(afr_resources_cases
  "NeverTransferredBackBuffer\;--gpus 2 --exe AFR-FriendlyD3D.exe --fullscreen\;resource 3: texture 2D format [0-9]+ 256x192x1, 1 slices, 1 levels, 1 samples, properties 0x000001A0, usage 0: GPUs 0x3, pending 0x0, placement 0, policy 0x80002410, sync 0x00000000, fence ops 0x000, extra allocations 0
"
  "OverrideClearsTheRule\;--gpus 2 --exe AFR-FriendlyD3D.exe --fullscreen --set ResPolicyBit4Mode=0\;resource 3: texture 2D format [0-9]+ 256x192x1, [^
]*placement 0, policy 0x80000400,"
  "ProfileRulesMarkBuffers\;--gpus 2 --exe TslGame.exe\;resource 4: buffer format 0 384x1x1, [^
]*policy 0x80801801,.*resource 5: buffer format 0 16x1x1, [^
]*policy 0x80001901,"
  "StagingReadBackOnFourGpus\;--gpus 4 --exe TslGame.exe\;resource 10: texture 2D format [0-9]+ 16x16x1, [^
]*usage 3: GPUs 0xF, pending 0x0, placement 0, policy 0x80001801,"
  "NoneOnOneGpu\;--exe AFR-FriendlyD3D.exe\;resources: none placed by an AFR policy
")
foreach(c ${afr_resources_cases})
  list(GET c 0 name)
  list(GET c 1 args)
  list(GET c 2 output)
  separate_arguments(args)
  tdnsim_case(AfrResources${name} EXIT 0 OUTPUT "${output}" ARGS ${args} --set EpMtEnable=0 --frames 1 --resources)
endforeach()

# Full screen: the back buffer a primary, presented by flips. AFR on a pair and on four GPUs:
# the frames drawn by the GPUs in turn, every frame shown on GPU 0 and equal to the one-GPU
# pass-through's; with the plain class too, whose profile keeps every resource, the back
# buffer among them, from being transferred on demand.
set(copies_suffix ", copies [0-9]+ \\([0-9]+ bytes\\)")
foreach(n 2 4)
  if(n EQUAL 2)
    set(third 0)
  else()
    set(third 2)
  endif()
  set(afr_check_runs "-\;TslGame.exe\;AfrPolicyFenceSyncB" "Plain\;AFR-FriendlyD3D.exe\;AfrPolicy")
  foreach(run ${afr_check_runs})
    list(GET run 0 name)
    list(GET run 1 exe)
    list(GET run 2 class)
    if(name STREQUAL "-")
      set(name "")
    endif()
    tdnsim_case(AfrFullscreenCheck${name}On${n}Gpus EXIT 0
      OUTPUT "afr: class ${class}, start GPU 0, extra frames 0, frame slots ${n},.*frame 0: draws GPU 0 [0-9]+, shown on GPU 0${copies_suffix}\nframe 1: draws GPU 1 [0-9]+, shown on GPU 0${copies_suffix}\nframe 2: draws GPU ${third} [0-9]+, shown on GPU 0${copies_suffix}\ncheck: 3 frames equal to the one-GPU pass-through's\n"
      ARGS --gpus ${n} --exe ${exe} --set EpMtEnable=0 --fullscreen --check)
  endforeach()
endforeach()
# The full-screen scene on one GPU writes the windowed scene's picture.
add_test(NAME tdnsim.FullscreenOnOneGpuWritesTheWindowedPicture
  COMMAND sh -c "$<TARGET_FILE:tdnsim> --fullscreen --out ${CMAKE_CURRENT_BINARY_DIR}/fullscreen.png && $<TARGET_FILE:tdnsim> --out ${CMAKE_CURRENT_BINARY_DIR}/windowed.png >/dev/null && cmp ${CMAKE_CURRENT_BINARY_DIR}/fullscreen.png ${CMAKE_CURRENT_BINARY_DIR}/windowed.png && echo pictures equal")
set_tests_properties(tdnsim.FullscreenOnOneGpuWritesTheWindowedPicture PROPERTIES LABELS unit
  PASS_REGULAR_EXPRESSION "frames: 3 of 3.*wrote .*fullscreen.png \\(256x192\\)\npictures equal" FAIL_REGULAR_EXPRESSION "Sanitizer|runtime error")
