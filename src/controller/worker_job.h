// The set of worker processes the controller started: closing it ends every one still alive,
// as the main process's exit must leave no worker behind.
#pragma once

// Adds a started worker (its pid and a pidfd the job takes over).
void worker_job_add(int pid, int pidfd);
// Forgets a worker the controller has reaped itself and releases its pidfd.
void worker_job_remove(int pid);
// Kills and reaps every worker still in the job.
void worker_job_close();
