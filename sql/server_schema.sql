-- Tarnwick: the line's server, whole: the stations' table, their health,
-- the indexes and views the engineer's questions need, and the roles.
--
-- Run it as the database's owner (or a superuser; where a station's program
-- already made the tables, as their owner, the station's login), in the
-- database the stations write to. The roles near its end need CREATEROLE (a
-- superuser has it); the tables, indexes and views before them are done by
-- then, the row-level security after them is not:
--
--     psql -v ON_ERROR_STOP=1 -d line -f sql/server_schema.sql
--
-- It can be run again at any time, also on a table that already holds the
-- line's history: every statement leaves alone what is already there. The
-- indexes are made with the table (a partitioned table cannot build one
-- CONCURRENTLY), and each month made later gets them from it as it is
-- made; an index added on a rerun holds the stations' inserts while it is
-- built.
--
-- The records are partitioned by month (the column month). The file makes
-- the month before this one, this one and twelve ahead; a station that
-- meets a month not made yet makes it through tarnwick_make_month, as the
-- table's owner, and sends its batch again.
--
-- Login roles are not made here: make one per station (or one for all) and
-- give it the group role, with a password or another method of
-- pg_hba.conf, e.g.
--
--     CREATE ROLE press04 LOGIN PASSWORD '...' IN ROLE tarnwick_station;
--     CREATE ROLE quality LOGIN PASSWORD '...' IN ROLE tarnwick_engineer;
--
-- and give each station's login its station, one row per station:
--
--     INSERT INTO station_logins VALUES ('press04', 'press-04');

-- One row per record, as the stations send them, in a partition a month.
-- The program makes this table itself where it is missing and its login may
-- create it; it then makes the indexes, views, months and policies between
-- the markers below with it (with station_status and station_logins). It
-- takes this statement and the other CREATE TABLE statements of this file
-- as they stand here, and the columns of its batches from this one.
CREATE TABLE IF NOT EXISTS station_records (
    station text NOT NULL, store uuid NOT NULL, seq bigint NOT NULL,
    time timestamp,            -- the station's local time; NULL when time_text is no valid yyyymmddhhmmss
    time_text text,            -- as stored
    reading0 integer, reading1 double precision, reading2 integer, result text, reading4 integer,
    recorded_at timestamptz,   -- the station's local commit, in UTC with milliseconds
    received_at timestamptz default now(),
    month date NOT NULL        -- the first day of time's month, from time_text alone; 0001-01-01 when time is NULL
) PARTITION BY RANGE (month);

-- A table made by an older version (before schema 3) is one table, not
-- partitioned: this file leaves it so, and the stations go on writing it as
-- before (they send month only where the table has it).
-- sql/partition_move.sql moves such a table into partitions.
DO $$
BEGIN
    IF (SELECT relkind FROM pg_class WHERE oid = 'station_records'::regclass) <> 'p' THEN
        RAISE NOTICE 'station_records is not partitioned (a table of an older version): '
                     'it keeps working as it is; sql/partition_move.sql moves it into monthly partitions';
    END IF;
END
$$;

-- A table made by an older version of the program lacks it. Asked first, so
-- that a fresh database hears no NOTICE about a column just made.
DO $$
BEGIN
    IF NOT EXISTS (SELECT FROM pg_attribute WHERE attrelid = 'station_records'::regclass
                   AND attname = 'recorded_at' AND NOT attisdropped) THEN
        ALTER TABLE station_records ADD COLUMN recorded_at timestamptz;
    END IF;
END
$$;

-- Each station's health, upserted by the station every 5 s while it runs,
-- also when idle.
CREATE TABLE IF NOT EXISTS station_status (
    station text primary key,  -- one row a station: the store it writes now
    store uuid,
    host text,
    program_version text,
    time_zone text,            -- IANA name, e.g. Europe/Berlin
    last_contact timestamptz,
    rows_waiting bigint,
    last_seq bigint,
    updated_at timestamptz,    -- the server's clock; last_contact is the station's
    state text,                -- 'running'; 'stopped' once the station stopped cleanly (a killed one stays 'running')
    stopped_at timestamptz     -- the server's clock at that clean stop; NULL while it runs
);

-- A table made by an older version of the program lacks them; its stations
-- go on writing the rest. Asked first, as above.
DO $$
BEGIN
    IF NOT EXISTS (SELECT FROM pg_attribute WHERE attrelid = 'station_status'::regclass
                   AND attname = 'state' AND NOT attisdropped) THEN
        ALTER TABLE station_status ADD COLUMN state text;
    END IF;
    IF NOT EXISTS (SELECT FROM pg_attribute WHERE attrelid = 'station_status'::regclass
                   AND attname = 'stopped_at' AND NOT attisdropped) THEN
        ALTER TABLE station_status ADD COLUMN stopped_at timestamptz;
    END IF;
END
$$;

-- Which stations each login writes: one row per station, made by the owner
-- (INSERT INTO station_logins VALUES ('press04', 'press-04')). A login
-- reads and writes only the rows of its stations in station_records and
-- station_status; station '*' lets it write every station, for one login
-- shared by the line, and gives up that protection.
CREATE TABLE IF NOT EXISTS station_logins (
    login name,
    station text,
    PRIMARY KEY (login, station)
);

-- The servers the line's engineer accepted as its present history after
-- restoring one from a backup older than a failover (sql/accept_restore.sql
-- adds a row): a station takes such a server although its timeline is older
-- than the one the station last wrote to.
CREATE TABLE IF NOT EXISTS server_history (
    system_identifier bigint,
    timeline int,
    accepted_at timestamptz
);

-- begin: made with the table
-- The statements from here to the end marker (and those of the second such
-- part, at the end) are also the ones the program runs when it creates
-- station_records itself, in the transaction that creates it. Each ends
-- with a semicolon at the end of its line.

-- The key: a row sent again meets its first copy in the same month. A
-- unique index, not a primary key: pg_restore --clean (PostgreSQL 15) would
-- try to drop each month's part of a primary key by itself and fail; an
-- index goes with its table.
-- (A table of an older version keeps its primary key (station, store, seq).)
DO $$
BEGIN
    IF (SELECT relkind FROM pg_class WHERE oid = 'station_records'::regclass) = 'p'
       AND to_regclass('station_records_key') IS NULL THEN
        CREATE UNIQUE INDEX station_records_key ON station_records (station, store, seq, month);
    END IF;
END
$$;

-- Everything between two instants, for every station: a shift's records.
CREATE INDEX IF NOT EXISTS station_records_time_idx ON station_records (time);

-- One station's newest records, and, station by station, every station's
-- last one. NULLS LAST so that a row without a valid time never counts as
-- the newest.
CREATE INDEX IF NOT EXISTS station_records_station_time_idx
    ON station_records (station, time DESC NULLS LAST);

-- The failed tests of the last hours: few rows among many.
CREATE INDEX IF NOT EXISTS station_records_fail_idx ON station_records (time) WHERE result = 'FAIL';

-- The hour of a record, as station_hourly_yield groups and filters by it.
-- A filter on the view's hour cannot use the index on time (the server does
-- not turn a condition on date_trunc of a column into one on the column), and
-- a view that joins a series of hours to ranges of that index is estimated so
-- badly that the server compiles it (JIT) for longer than it runs.
CREATE INDEX IF NOT EXISTS station_records_hour_idx ON station_records (date_trunc('hour', time));

-- PASS and FAIL per station and hour of the station's local time, kept as
-- the rows arrive, so that a dashboard asking for the last day every few
-- seconds reads a few thousand rows instead of counting a day of records each
-- time. records counts every result, as a count(*) over the records does;
-- a record without a valid time is not counted. Only the trigger below
-- writes it: the stations need no right on it. After a restore of the
-- records that did not restore these with them, or after rows were deleted
-- or changed by hand, sql/rebuild_counts.sql counts them again.
CREATE TABLE IF NOT EXISTS station_hourly_counts (
    station text,
    hour timestamp,
    records bigint NOT NULL,
    passed bigint NOT NULL,
    failed bigint NOT NULL,
    PRIMARY KEY (station, hour)
);

-- Every station's last hours: the dashboard's question.
CREATE INDEX IF NOT EXISTS station_hourly_counts_hour_idx ON station_hourly_counts (hour);

-- Adds the rows a statement really inserted: the transition table holds
-- none that ON CONFLICT turned away, so a batch sent again counts nothing
-- twice. Grouped first, one upsert per station and hour, in the order of the
-- key, so that two sessions adding to the same hours wait for each other
-- instead of deadlocking. It runs as its owner, the tables' owner, so the
-- stations need no right on the counts; the search path is fixed so that no
-- session's own objects can stand in for the tables.
CREATE OR REPLACE FUNCTION station_hourly_counts_add() RETURNS trigger
    LANGUAGE plpgsql SECURITY DEFINER SET search_path = pg_catalog, public, pg_temp AS $$
BEGIN
    INSERT INTO station_hourly_counts AS c (station, hour, records, passed, failed)
    SELECT station, date_trunc('hour', time), count(*), count(*) FILTER (WHERE result = 'PASS'),
           count(*) FILTER (WHERE result = 'FAIL')
    FROM added
    WHERE time IS NOT NULL
    GROUP BY 1, 2
    ORDER BY 1, 2
    ON CONFLICT (station, hour) DO UPDATE
        SET records = c.records + excluded.records, passed = c.passed + excluded.passed,
            failed = c.failed + excluded.failed;
    RETURN NULL;
END
$$;

-- An emptied table has no counts.
CREATE OR REPLACE FUNCTION station_hourly_counts_clear() RETURNS trigger
    LANGUAGE plpgsql SECURITY DEFINER SET search_path = pg_catalog, public, pg_temp AS $$
BEGIN
    DELETE FROM station_hourly_counts;
    RETURN NULL;
END
$$;

-- Makes the month that begins on m (the first of a month), with the
-- parent's indexes; true when it made it, false when it was there. A month
-- is reached through the table: its own name is the owner's alone (no
-- grants, row-level security on and no policy), so no login reads or
-- writes through a month what the table would refuse it, rows are written
-- where the counts trigger sees them, and nothing of a month depends on
-- station_logins (pg_restore --clean of a dump older than a month can then
-- drop the tables). It runs as the table's owner, so a station that meets a
-- month not made yet makes it (a station could not, and an owner's login
-- would not be bound by row-level security). Making a month locks the
-- whole table, so it waits behind the readers of the table and every
-- insert waits behind it: the station sets a short lock_timeout and tries
-- again later. One maker at a time: the second finds the month made.
CREATE OR REPLACE FUNCTION tarnwick_make_month(m date) RETURNS boolean
    LANGUAGE plpgsql SECURITY DEFINER SET search_path = pg_catalog, public, pg_temp AS $$
DECLARE
    part CONSTANT text := 'station_records_' || to_char(m, 'YYYY_MM');
    found regclass;
BEGIN
    IF m IS NULL OR m <> date_trunc('month', m)::date OR m = '0001-01-01' THEN
        RAISE EXCEPTION 'tarnwick_make_month: % is not the first day of a month', m USING ERRCODE = '22023';
    END IF;
    PERFORM pg_advisory_xact_lock(hashtext('tarnwick station_records months'));
    found := to_regclass(quote_ident(part));
    IF found IS NOT NULL THEN
        IF found NOT IN (SELECT relid FROM pg_partition_tree('station_records')) THEN
            RAISE EXCEPTION 'tarnwick_make_month: table % is there but is no partition of station_records '
                            '(detached?)', part USING ERRCODE = '42P07';
        END IF;
        RETURN false;
    END IF;
    EXECUTE format('CREATE TABLE %I.%I PARTITION OF station_records FOR VALUES FROM (%L) TO (%L)',
                   (SELECT n.nspname FROM pg_class c JOIN pg_namespace n ON n.oid = c.relnamespace
                    WHERE c.oid = 'station_records'::regclass), part, m, (m + interval '1 month')::date);
    EXECUTE format('ALTER TABLE %s ENABLE ROW LEVEL SECURITY', part::regclass);
    RETURN true;
END
$$;

-- Only the stations are given it (below, with the roles).
REVOKE EXECUTE ON FUNCTION tarnwick_make_month(date) FROM PUBLIC;

-- Where a superuser runs this file on tables a station's program made, the
-- counts and the functions it just made belong to the tables' owner all the
-- same: the functions then run with no more rights than the owner's.
DO $$
DECLARE
    owner CONSTANT oid := (SELECT relowner FROM pg_class WHERE oid = 'station_records'::regclass);
BEGIN
    IF (SELECT relowner FROM pg_class WHERE oid = 'station_hourly_counts'::regclass) <> owner THEN
        EXECUTE format('ALTER TABLE station_hourly_counts OWNER TO %I', pg_get_userbyid(owner));
    END IF;
    IF EXISTS (SELECT FROM pg_proc WHERE oid IN ('station_hourly_counts_add()'::regprocedure,
               'station_hourly_counts_clear()'::regprocedure, 'tarnwick_make_month(date)'::regprocedure)
               AND proowner <> owner) THEN
        EXECUTE format('ALTER FUNCTION station_hourly_counts_add() OWNER TO %I', pg_get_userbyid(owner));
        EXECUTE format('ALTER FUNCTION station_hourly_counts_clear() OWNER TO %I', pg_get_userbyid(owner));
        EXECUTE format('ALTER FUNCTION tarnwick_make_month(date) OWNER TO %I', pg_get_userbyid(owner));
    END IF;
END
$$;

-- The records without a valid time: their month is 0001-01-01, in the
-- default partition. Its CHECK refuses a valid record of a month not made
-- yet (SQLSTATE 23514), which the default partition would otherwise take
-- without a word, and which would then keep that month from being made.
-- Then the months: the one before this (rows a station kept across the
-- month's end), this one and twelve ahead. The months of a table's rows are
-- there already, each row being in one.
DO $$
BEGIN
    IF (SELECT relkind FROM pg_class WHERE oid = 'station_records'::regclass) = 'p' THEN
        IF to_regclass('station_records_bad_time') IS NULL THEN
            CREATE TABLE station_records_bad_time PARTITION OF station_records
                (CONSTRAINT station_records_bad_time_month CHECK (month = '0001-01-01')) DEFAULT;
            ALTER TABLE station_records_bad_time ENABLE ROW LEVEL SECURITY;
        END IF;
        PERFORM tarnwick_make_month(m::date)
        FROM generate_series(date_trunc('month', localtimestamp) - interval '1 month',
                             date_trunc('month', localtimestamp) + interval '12 months', interval '1 month') m;
    END IF;
END
$$;

-- The triggers, made once. On a table that already holds the line's history
-- the counts are made from it in the same transaction, under a lock that
-- holds the stations' inserts (not the readers) until it commits: a row
-- committed meanwhile would otherwise be counted twice or not at all. The
-- stations keep their rows and send them after (on 20 million rows the
-- count takes some seconds; see bench/README.md).
DO $$
BEGIN
    IF NOT EXISTS (SELECT FROM pg_trigger WHERE tgrelid = 'station_records'::regclass
                   AND tgname = 'station_records_counted') THEN
        LOCK TABLE station_records IN SHARE ROW EXCLUSIVE MODE;
        CREATE TRIGGER station_records_counted AFTER INSERT ON station_records REFERENCING NEW TABLE AS added
            FOR EACH STATEMENT EXECUTE FUNCTION station_hourly_counts_add();
        CREATE TRIGGER station_records_emptied AFTER TRUNCATE ON station_records
            FOR EACH STATEMENT EXECUTE FUNCTION station_hourly_counts_clear();
        DELETE FROM station_hourly_counts;
        INSERT INTO station_hourly_counts (station, hour, records, passed, failed)
        SELECT station, date_trunc('hour', time), count(*), count(*) FILTER (WHERE result = 'PASS'),
               count(*) FILTER (WHERE result = 'FAIL')
        FROM station_records
        WHERE time IS NOT NULL
        GROUP BY 1, 2;
    END IF;
END
$$;

-- Per station and hour of the station's local time: records, passed, failed
-- and the share passed, e.g. WHERE hour >= date_trunc('hour',
-- localtimestamp) - interval '23 hours' for the hours since this hour
-- yesterday by the clock of the session's TimeZone (not the station's: the
-- last 24 hours of every station alike go by recorded_at). Read from the
-- counts: the same answers as a GROUP BY over station_records.
CREATE OR REPLACE VIEW station_hourly_yield AS
    SELECT station, hour, records, passed, failed, round(100.0 * passed / records, 2) AS yield_percent
    FROM station_hourly_counts;

-- Each station's newest record by its local time. The server has no skip
-- scan, and a GROUP BY or DISTINCT ON reads the whole table: this walks the
-- stations one by one over the index (station, time DESC NULLS LAST), each
-- step the next station name, then takes that station's first row in the
-- index's own order.
CREATE OR REPLACE VIEW station_last_record AS
    WITH RECURSIVE stations AS (
        (SELECT station FROM station_records ORDER BY station LIMIT 1)
        UNION ALL
        SELECT (SELECT r.station FROM station_records r WHERE r.station > s.station ORDER BY r.station LIMIT 1)
        FROM stations s
        WHERE s.station IS NOT NULL
    )
    SELECT newest.*
    FROM stations s
    CROSS JOIN LATERAL (
        SELECT * FROM station_records r WHERE r.station = s.station ORDER BY r.time DESC NULLS LAST LIMIT 1
    ) newest
    WHERE s.station IS NOT NULL;
-- end: made with the table

-- The roles: group roles without login, each login role is given one.
DO $$
BEGIN
    IF NOT EXISTS (SELECT FROM pg_roles WHERE rolname = 'tarnwick_station') THEN
        CREATE ROLE tarnwick_station NOLOGIN;
    END IF;
    IF NOT EXISTS (SELECT FROM pg_roles WHERE rolname = 'tarnwick_engineer') THEN
        CREATE ROLE tarnwick_engineer NOLOGIN;
    END IF;
END
$$;

-- Both connect; a station's batch goes through a temporary table of its
-- session, so the station needs TEMPORARY too (every role has it through
-- PUBLIC unless the DBA revoked it).
DO $$
BEGIN
    EXECUTE format('GRANT CONNECT, TEMPORARY ON DATABASE %I TO tarnwick_station', current_database());
    EXECUTE format('GRANT CONNECT ON DATABASE %I TO tarnwick_engineer', current_database());
END
$$;

GRANT USAGE ON SCHEMA public TO tarnwick_station, tarnwick_engineer;

-- A station only appends: SELECT is what INSERT ... ON CONFLICT and its
-- checks for rows the server lost need; no UPDATE, no DELETE, so no station
-- can change or remove the line's history. The policies at the end narrow
-- both to the station's own rows.
GRANT SELECT, INSERT ON station_records TO tarnwick_station;

-- Its health row is upserted, its own only (the policies at the end).
GRANT SELECT, INSERT, UPDATE ON station_status TO tarnwick_station;

-- A month not made yet is made by the station that meets it.
GRANT EXECUTE ON FUNCTION tarnwick_make_month(date) TO tarnwick_station;

-- Which stations a login writes: the stations' policies below read it, so
-- the stations read it too (each its own rows only).
GRANT SELECT ON station_logins TO tarnwick_station;

-- Which restored server is the line's: read only; the owner adds to it.
GRANT SELECT ON server_history TO tarnwick_station;

-- The engineer reads, and changes nothing.
GRANT SELECT ON station_records, station_status, station_logins, server_history, station_hourly_counts,
    station_hourly_yield, station_last_record TO tarnwick_engineer;

-- The counts are written by the trigger alone, as the tables' owner: the
-- stations get no right on them (the policies at the end would narrow a
-- read granted later to a station's own rows).

-- begin: made with the table
-- Row-level security: a login reads and writes only the rows of the
-- stations station_logins gives it, so no station can put rows under
-- another's name and numbers (the server would then drop that station's
-- own rows as already held) nor move another's health row. The engineer's
-- role reads everything. The table's owner is not bound (no FORCE ROW LEVEL
-- SECURITY: it would bind the owner too, and pg_dump's and pg_restore's COPY
-- would fail under it), nor is a superuser: let no station's login own the
-- tables. The program runs this too when it makes the tables itself, where
-- the engineer's role may not exist yet; the next run of this file adds its
-- policy.
DO $$
DECLARE
    -- Once a statement, not once a row: the '*' row is looked up once, the
    -- login's stations hashed once.
    own CONSTANT text := 'EXISTS (SELECT FROM station_logins l WHERE l.login = current_user AND l.station = ''*'') '
                         'OR %I.station IN (SELECT l.station FROM station_logins l WHERE l.login = current_user)';
    t text;
BEGIN
    FOREACH t IN ARRAY ARRAY['station_records', 'station_status', 'station_hourly_counts'] LOOP
        EXECUTE format('ALTER TABLE %I ENABLE ROW LEVEL SECURITY', t);
        IF NOT EXISTS (SELECT FROM pg_policy WHERE polrelid = t::regclass AND polname = 'station_own_rows') THEN
            EXECUTE format('CREATE POLICY station_own_rows ON %I FOR ALL USING (' || own || ') WITH CHECK ('
                           || own || ')', t, t, t);
        END IF;
    END LOOP;
    ALTER TABLE station_logins ENABLE ROW LEVEL SECURITY;
    IF NOT EXISTS (SELECT FROM pg_policy WHERE polrelid = 'station_logins'::regclass AND polname = 'station_own_logins') THEN
        CREATE POLICY station_own_logins ON station_logins FOR SELECT USING (login = current_user);
    END IF;
    IF EXISTS (SELECT FROM pg_roles WHERE rolname = 'tarnwick_engineer') THEN
        FOREACH t IN ARRAY ARRAY['station_records', 'station_status', 'station_logins', 'station_hourly_counts'] LOOP
            IF NOT EXISTS (SELECT FROM pg_policy WHERE polrelid = t::regclass AND polname = 'engineer_reads_all') THEN
                EXECUTE format('CREATE POLICY engineer_reads_all ON %I FOR SELECT TO tarnwick_engineer USING (true)',
                               t);
            END IF;
        END LOOP;
    END IF;
END
$$;
-- end: made with the table

-- The version of what this file makes, for upgrades: raised with every change
-- of it. A table the program made itself, or an older file, has none (or an
-- older one): running this file brings it up to date.
DO $$
BEGIN
    -- 3: partitioned by month. A table of an older version stays one table
    -- (see above) and keeps the version it has.
    IF (SELECT relkind FROM pg_class WHERE oid = 'station_records'::regclass) = 'p' THEN
        COMMENT ON TABLE station_records IS 'tarnwick server schema 3';
    END IF;
END
$$;

-- Last: the statistics of the table and of the indexes on expressions made
-- above (the hour's), which the server has only once the table is analyzed.
-- Without them the planner misjudges a filter on station_hourly_yield's hour
-- and reads the whole table; autovacuum analyzes a large partition only
-- after many more new rows, and a partitioned parent never (its statistics
-- over all the months come from this ANALYZE alone, which also analyzes
-- each month). ANALYZE reads a sample and lets the inserts go on.
ANALYZE station_records;
ANALYZE station_hourly_counts;
