-- Tarnwick: move a server's station_records of an older version (one table)
-- into monthly partitions, while the stations keep their rows.
--
-- Run it as the tables' owner, in a maintenance window, from the folder of
-- the program's sql files (it runs server_schema.sql at its end):
--
--     psql -v ON_ERROR_STOP=1 -d line -f sql/partition_move.sql
--
-- (-v batch_pages=2000: how much of the table each batch moves, in 8 kB
-- pages; about 50 records a page.)
--
-- What it does, and what the stations do meanwhile:
--  1. It revokes the stations' INSERT on station_records. Their batches are
--     refused; they keep every row in their outbox and try again, and say
--     "Server refused the rows" meanwhile. (A station that logs in as the
--     table's owner or a superuser is not held by this: stop it first.)
--  2. It waits for the inserts already under way, then copies the records
--     into a partitioned table, a batch at a time, each batch committed:
--     each record into the month of its time (date_trunc('month', time), as
--     the stations compute it from the stored text), a record without a
--     valid time into station_records_bad_time.
--  3. In one transaction it checks that both hold as many records, renames
--     the old table to station_records_unpartitioned (and its indexes with
--     it) and the new one to station_records.
--  4. It runs server_schema.sql: the key, the indexes (built on the moved
--     records: the longest step), the months ahead, the counts' triggers
--     (the counts are made again from the records), the views, the
--     row-level security, and the grants again, INSERT among them.
-- The stations then find the new table (its identity changed: they look for
-- lost rows at once; none are) and send what they kept. Drop the old table
-- once satisfied: DROP TABLE station_records_unpartitioned.
--
-- A failure before step 3 leaves the old table as it was, without the
-- stations' INSERT: drop station_records_moving (and its months), grant
-- INSERT again (GRANT INSERT ON station_records TO tarnwick_station), or
-- run this file again.

\set ON_ERROR_STOP 1
\if :{?batch_pages}
\else
    \set batch_pages 2000
\endif

DO $$
BEGIN
    IF to_regclass('station_records') IS NULL THEN
        RAISE EXCEPTION 'there is no station_records to move';
    END IF;
    IF (SELECT relkind FROM pg_class WHERE oid = 'station_records'::regclass) = 'p' THEN
        RAISE EXCEPTION 'station_records is partitioned already: nothing to move';
    END IF;
    IF to_regclass('station_records_unpartitioned') IS NOT NULL THEN
        RAISE EXCEPTION 'station_records_unpartitioned is there from an earlier move: drop it first';
    END IF;
END
$$;

-- 1. The stations wait, retrying, from here on.
REVOKE INSERT ON station_records FROM tarnwick_station;

-- 2. The inserts begun before the revoke end first: none comes after this.
BEGIN;
LOCK TABLE station_records IN SHARE MODE;
COMMIT;

-- A table of an older version may lack the moment of the local commit.
ALTER TABLE station_records ADD COLUMN IF NOT EXISTS recorded_at timestamptz;

-- The partitioned table with the old one's columns and the month, its
-- default partition for the records without a valid time, and every month
-- from the oldest record's to the newest's (made empty or not).
DROP TABLE IF EXISTS station_records_moving;
CREATE TABLE station_records_moving (
    LIKE station_records INCLUDING DEFAULTS,
    month date NOT NULL
) PARTITION BY RANGE (month);
CREATE TABLE station_records_bad_time PARTITION OF station_records_moving
    (CONSTRAINT station_records_bad_time_month CHECK (month = '0001-01-01')) DEFAULT;
ALTER TABLE station_records_bad_time ENABLE ROW LEVEL SECURITY;
SELECT format('CREATE TABLE %I PARTITION OF station_records_moving FOR VALUES FROM (%L) TO (%L)',
              'station_records_' || to_char(m, 'YYYY_MM'), m::date, (m + interval '1 month')::date),
       format('ALTER TABLE %I ENABLE ROW LEVEL SECURITY', 'station_records_' || to_char(m, 'YYYY_MM'))
FROM (SELECT date_trunc('month', min(time)) AS first, date_trunc('month', max(time)) AS last FROM station_records) r,
     generate_series(r.first, r.last, interval '1 month') m
\gexec

-- The records, a stretch of the table's pages at a time, each committed:
-- the server's memory and its WAL stay bounded, and the progress shows.
SELECT string_agg(quote_ident(attname), ', ' ORDER BY attnum) AS moved_columns
FROM pg_attribute WHERE attrelid = 'station_records'::regclass AND attnum > 0 AND NOT attisdropped
\gset
SELECT set_config('tarnwick.moved_columns', :'moved_columns', false) AS columns_set,
       set_config('tarnwick.batch_pages', :'batch_pages', false) AS pages_set \gset
DO $$
DECLARE
    columns CONSTANT text := current_setting('tarnwick.moved_columns');
    step CONSTANT bigint := current_setting('tarnwick.batch_pages')::bigint;
    pages CONSTANT bigint := pg_relation_size('station_records') / current_setting('block_size')::bigint;
    page bigint := 0;
    moved bigint;
    total bigint := 0;
BEGIN
    WHILE page <= pages LOOP
        EXECUTE format('INSERT INTO station_records_moving (%1$s, month) '
                       'SELECT %1$s, coalesce(date_trunc(''month'', time)::date, ''0001-01-01'') '
                       'FROM station_records WHERE ctid >= %2$L::tid AND ctid < %3$L::tid',
                       columns, format('(%s,0)', page), format('(%s,0)', page + step));
        GET DIAGNOSTICS moved = ROW_COUNT;
        total := total + moved;
        COMMIT;
        RAISE NOTICE 'partition_move: % records moved (pages up to % of %)', total, least(page + step, pages), pages;
        page := page + step;
    END LOOP;
END
$$;

-- 3. The swap, once both hold the same records.
BEGIN;
LOCK TABLE station_records IN ACCESS EXCLUSIVE MODE;
DO $$
DECLARE
    old bigint := (SELECT count(*) FROM station_records);
    new bigint := (SELECT count(*) FROM station_records_moving);
BEGIN
    IF old <> new THEN
        RAISE EXCEPTION 'partition_move: % records in station_records, % moved: nothing swapped', old, new;
    END IF;
END
$$;
ALTER TABLE station_records RENAME TO station_records_unpartitioned;
-- Its indexes' names are the ones server_schema.sql gives the new table's.
SELECT format('ALTER INDEX %I RENAME TO %I', c.relname, left(c.relname, 50) || '_unpartitioned')
FROM pg_index i JOIN pg_class c ON c.oid = i.indexrelid
WHERE i.indrelid = 'station_records_unpartitioned'::regclass
\gexec
ALTER TABLE station_records_moving RENAME TO station_records;
COMMIT;

-- 4. The rest of the table as the schema file makes it, the grants among it.
\ir server_schema.sql

\echo 'partition_move.sql: done; the old table is station_records_unpartitioned (DROP TABLE it once satisfied)'
