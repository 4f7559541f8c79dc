// What the host keeps of its sessions for the person in front of it: the activity log, the
// transfers, the commands run without a terminal, the processes, the protocol and its window.
