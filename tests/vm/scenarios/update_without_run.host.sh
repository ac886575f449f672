# The release of update_single_writer: big enough that writing fs2 takes a
# while on nandsim, so an update can be held in the middle of it.
. "$VM_TESTS/scenarios/update_single_writer.host.sh"
