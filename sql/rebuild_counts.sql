-- Tarnwick: count the line's records per station and hour again.
--
-- station_hourly_counts (which station_hourly_yield reads) is kept by a
-- trigger as the stations insert. It no longer matches the records after a
-- restore that loaded the records without their counts or without the
-- trigger: a data-only restore (pg_restore --data-only, above all with
-- --disable-triggers, or of station_records alone), a COPY with the triggers
-- disabled, or rows the owner deleted or changed by hand. A whole restore
-- (pg_restore of a dump with the schema, --clean or into a new database, or
-- of a base backup) brings back records and counts of the same moment and
-- needs nothing. Run it as the tables' owner, after such a restore:
--
--     psql -v ON_ERROR_STOP=1 -d line -f sql/rebuild_counts.sql
--
-- It runs in one transaction: the stations' inserts wait until it commits
-- (they keep their rows and send them after), readers go on reading the
-- old counts meanwhile; on 20 million rows it takes some seconds.
BEGIN;
-- No insert may commit between the count and the commit, or its rows would
-- be counted twice or not at all.
LOCK TABLE station_records IN SHARE ROW EXCLUSIVE MODE;
DELETE FROM station_hourly_counts;
INSERT INTO station_hourly_counts (station, hour, records, passed, failed)
SELECT station, date_trunc('hour', time), count(*), count(*) FILTER (WHERE result = 'PASS'),
       count(*) FILTER (WHERE result = 'FAIL')
FROM station_records
WHERE time IS NOT NULL
GROUP BY 1, 2;
COMMIT;
ANALYZE station_hourly_counts;
