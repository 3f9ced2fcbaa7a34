-- Tarnwick: keep the line's newest months of records, and take the older
-- ones out of station_records, a whole month at a time.
--
-- Run it as the tables' owner, with the months to keep (this month counts
-- as one: keep=24 keeps this month and the 23 before it):
--
--     psql -v ON_ERROR_STOP=1 -v keep=24 -d line -f sql/retention.sql
--
-- and, for what becomes of each month taken out, one of
--
--     -v archive=/srv/tarnwick/archive   each month dumped there (pg_dump -Fc,
--                                       station_records_YYYY_MM.dump), then
--                                       dropped once its dump reads back whole
--     -v drop=yes                        each month dropped, without a dump
--
-- Without either, each month taken out stays in the database as a table of
-- its own (station_records_YYYY_MM, no longer part of station_records: the
-- stations and the views no longer see it), for a dump of one's own.
--
-- The stations go on sending while it runs. First it sets the horizon
-- (station_records_horizon, one row): the first day of the oldest month
-- kept. A station never counts a record of a month before the horizon as
-- lost nor sends it again from its own store, so a month taken out is not
-- filled again. Then each older month is detached in a transaction of its
-- own, with its hours of station_hourly_counts, so the yield view goes on
-- answering as the records do; the stations' inserts wait for that moment
-- (it waits at most 10 s for the table's readers; run it again if it gave
-- up). Records without a valid time (the default partition,
-- station_records_bad_time) are never taken out. The horizon never moves
-- back: a later run with a larger keep takes nothing out and leaves it.
--
-- A month archived can be put back (see README: retention):
--
--     pg_restore -d line station_records_2025_01.dump
--     psql -d line -c "ALTER TABLE station_records ATTACH PARTITION station_records_2025_01
--                      FOR VALUES FROM ('2025-01-01') TO ('2025-02-01')"
--     psql -v ON_ERROR_STOP=1 -d line -f sql/rebuild_counts.sql

\set ON_ERROR_STOP 1
\if :{?keep}
\else
    \echo 'retention.sql: say how many months to keep: psql -v keep=24 ... -f sql/retention.sql'
    SELECT 1 / 0 AS keep_not_set;
\endif

SELECT (:'keep' ~ '^[1-9][0-9]*$') AS keep_ok \gset
\if :keep_ok
\else
    \echo 'retention.sql: keep must be a whole number of months, at least 1'
    SELECT 1 / 0 AS keep_not_a_number;
\endif

DO $$
BEGIN
    IF (SELECT relkind FROM pg_class WHERE oid = to_regclass('station_records')) IS DISTINCT FROM 'p' THEN
        RAISE EXCEPTION 'station_records is not partitioned by month: move it first (sql/partition_move.sql)';
    END IF;
END
$$;

-- The horizon, in a transaction of its own and before any month goes: a
-- station that checks between the two then already leaves the month alone.
BEGIN;
CREATE TABLE IF NOT EXISTS station_records_horizon (
    one boolean PRIMARY KEY DEFAULT true CHECK (one),  -- one row, no more
    horizon date NOT NULL                              -- the first day of the oldest month kept
);
GRANT SELECT ON station_records_horizon TO tarnwick_station, tarnwick_engineer;
INSERT INTO station_records_horizon AS h (horizon)
VALUES ((date_trunc('month', localtimestamp) - make_interval(months => :'keep'::int - 1))::date)
ON CONFLICT (one) DO UPDATE SET horizon = greatest(h.horizon, EXCLUDED.horizon);
COMMIT;

SELECT horizon AS horizon FROM station_records_horizon \gset
\echo 'retention.sql: keeping the months from' :horizon

-- Each month before the horizon, detached with its counts in one
-- transaction: the yield view never counts records no longer there.
SELECT 'BEGIN', 'SET LOCAL lock_timeout = ''10s''',
       format('ALTER TABLE station_records DETACH PARTITION %I.%I', n.nspname, c.relname),
       format('DELETE FROM station_hourly_counts WHERE hour >= %L AND hour < %L', b.upper - interval '1 month',
              b.upper),
       'COMMIT'
FROM pg_inherits i
JOIN pg_class c ON c.oid = i.inhrelid
JOIN pg_namespace n ON n.oid = c.relnamespace
CROSS JOIN LATERAL (SELECT (regexp_match(pg_get_expr(c.relpartbound, c.oid), 'TO \(''([^'']+)''\)'))[1]::date AS upper) b
WHERE i.inhparent = 'station_records'::regclass
  AND b.upper IS NOT NULL
  AND b.upper <= :'horizon'::date
ORDER BY b.upper
\gexec

-- The months taken out, now tables of their own.
SELECT coalesce(string_agg(c.relname, ' ' ORDER BY c.relname), '') AS detached
FROM pg_class c
WHERE c.relkind = 'r' AND NOT c.relispartition
  AND c.relname ~ '^station_records_[0-9]{4}_[0-9]{2}$'
  AND to_date(substr(c.relname, 17), 'YYYY_MM') < :'horizon'::date
  AND c.relnamespace = (SELECT relnamespace FROM pg_class WHERE oid = 'station_records'::regclass)
\gset

\if :{?archive}
    -- Each month dumped, read back whole, and only then dropped; a month
    -- whose dump failed stays as its table (listed at the end). Each word
    -- goes to the shell in single quotes.
    CREATE FUNCTION pg_temp.sh(word text) RETURNS text LANGUAGE sql IMMUTABLE
        AS $$ SELECT '''' || replace(word, '''', '''"''"''') || '''' $$;
    SELECT string_agg(format('pg_dump -Fc -t %1$s -f %2$s -d %3$s && pg_restore -l %2$s > /dev/null && '
                             'psql -X -q -v ON_ERROR_STOP=1 -c %4$s -d %3$s',
                             pg_temp.sh(t), pg_temp.sh(:'archive' || '/' || t || '.dump'),
                             pg_temp.sh(format('host=%s port=%s dbname=%s user=%s', :'HOST', :'PORT', :'DBNAME',
                                               :'USER')),
                             pg_temp.sh(format('DROP TABLE %I', t))),
                      ' ; ')
               AS archive_commands
    FROM unnest(string_to_array(:'detached', ' ')) t
    \gset
    \if :{?archive_commands}
        \setenv TARNWICK_ARCHIVE :archive_commands
        \! eval "$TARNWICK_ARCHIVE"
    \endif
\elif :{?drop}
    SELECT format('DROP TABLE %I', t) FROM unnest(string_to_array(:'detached', ' ')) t \gexec
\endif

-- A partitioned parent's statistics come from ANALYZE alone (autovacuum
-- never analyzes it); the months left are what the planner sees now.
ANALYZE station_records;
ANALYZE station_hourly_counts;

SELECT coalesce(string_agg(c.relname, ', ' ORDER BY c.relname), 'none') AS months_out_of_the_table
FROM pg_class c
WHERE c.relkind = 'r' AND NOT c.relispartition
  AND c.relname ~ '^station_records_[0-9]{4}_[0-9]{2}$'
  AND c.relnamespace = (SELECT relnamespace FROM pg_class WHERE oid = 'station_records'::regclass)
\gset
\echo 'retention.sql: months taken out that are still tables of their own:' :months_out_of_the_table
