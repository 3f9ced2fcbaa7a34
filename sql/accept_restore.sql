-- Tarnwick: the line's server was restored from a backup older than a
-- failover, on purpose, and is from now on the line's history.
--
-- The stations refuse a server whose timeline is older than the one they
-- last wrote to, since that is what an old primary started again after a
-- failover looks like ("this server is an old primary ..."). After a restore
-- the engineer runs this once, as the tables' owner, on the restored server:
--
--     psql -v ON_ERROR_STOP=1 -d line -f sql/accept_restore.sql
--
-- It lists the server as it is now: its system identifier and its timeline,
-- taken from the name of its current WAL file as the stations take it. A
-- station then writes to it again and sends every record it lacks. Only the
-- newest row counts, and only for a station that last wrote elsewhere before
-- it was made: an old primary that a backup once listed stays refused.
INSERT INTO server_history (system_identifier, timeline, accepted_at)
SELECT system_identifier, ('x' || substr(pg_walfile_name(pg_current_wal_lsn()), 1, 8))::bit(32)::int, now()
FROM pg_control_system();
