# The release of update_full.
. "$VM_TESTS/scenarios/update_full.host.sh"
