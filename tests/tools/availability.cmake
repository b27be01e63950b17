# --availability on a switchable pair: the kernel driver's answer by frame; the monitor moves
# the application as it answers, each move printed, and every frame equals the one-GPU run's.
set(availability_topology ${CMAKE_CURRENT_BINARY_DIR}/availability-topology.txt)
# Both GPUs are the maker's (the file names GPU 1 so that its block describes it).
file(WRITE ${availability_topology} "kind = 3\ncount = 2\nlinkKind = 1\nflags = 0x406\nhighPerfGpu = 1\nlowPowerGpu = 0\ngpu1.family = 141\ngpu1.revision = 20\n")
set(availability_args --topology ${availability_topology} --exe Switchable.exe --set ObGpuPreference=2
  --set HighPerfGpu=1 --set EpMtEnable=0)
tdnsim_case(AvailabilityMovesTheApplicationByFrame EXIT 0
  OUTPUT "frame 2: application moved to GPU 0\nframe 4: application moved to GPU 1\n.*check: 6 frames equal"
  ARGS ${availability_args} --scene basic --frames 6 --availability 12,4@2,12@4 --check)
# Without migration (the kernel driver answers 4 at the adapter's open) the application stays on
# GPU 1 with no monitor, and GPU 0 still shows every frame as drawn.
tdnsim_case(AvailabilityAnswer4KeepsGpu1AndShowsEveryFrame EXIT 0
  OUTPUT "frame 5: draws GPU 1 2, shown on GPU 0, copies [0-9]+ \\([0-9]+ bytes\\)\ncheck: 6 frames equal"
  ARGS ${availability_args} --scene basic --frames 6 --availability 4 --check)
# The device alone: the monitor starts on the kernel driver's first answer and ends with it.
tdnsim_case(AvailabilityStartsTheMonitorWithTheDevice EXIT 0 OUTPUT "entry set LockedDdi10.*device destroyed\n"
  ARGS ${availability_args} --availability 12 --device-only)
# Malformed lists are refused with a reason.
foreach(bad "x" "12@" "@3" "12,4@0" "12,4@3,20@2" "12@9" "4294967296" "12,,4@2")
  string(MAKE_C_IDENTIFIER "${bad}" id)
  tdnsim_case(RefusesTheAvailabilityList_${id} EXIT 2 OUTPUT "tdnsim: --availability (takes|names)"
    ARGS --frames 4 --availability "'${bad}'")
endforeach()
