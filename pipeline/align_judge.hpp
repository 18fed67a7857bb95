// How a placement of the cloud is judged: the share of the cloud it puts on
// the scan, what it leaves just off it, outside the scan's room or where the
// scan's room is open, and the best placement distinct from it.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "core/bvh.hpp"
#include "core/icp.hpp"
#include "core/placement.hpp"
#include "core/scan_extent.hpp"
#include "core/workers.hpp"

namespace align {

// The best placement distinct from the chosen one, and how much of the
// cloud it explains.
// Every placement refined is weighed the same way; the rival is always one
// of them, never a pose of the search that was not refined.
struct Rival {
    icp::Pose4Dof pose;
    double score = 0;      // its start's share on the search's lattice
    double explained = 0;  // share of the whole cloud within kExplainedDistance of the scan
    double off_scan = 0;   // share of the whole cloud farther than kOffDistance from every scan sample
    std::optional<icp::IcpResult> refined;  // its refinement
};

// The refinement both scan checks run on every starting pose.
inline constexpr icp::IcpParams kIcpParams{60, 0.6, 0.08, 0.7, 0.0001, 0.001, 30000};

// A refinement is judged by the share of the cloud it places within this
// distance of the scan's surface (of a sample's tangent plane, the sample
// no farther than twice this).
inline constexpr double kExplainedDistance = 0.05;
// The judgement looks at an even sample of at most this many of the
// cloud's points.
inline constexpr std::uint64_t kJudgedPoints = 200000;
// A point farther than this from every scan sample lies off the scan: not a
// surface seen a little off, but one the scan does not have there.
inline constexpr double kOffDistance = 0.25;
// Other placements whose search score reaches this share of the best are
// refined as well.
inline constexpr double kCloseRival = 0.9;
// Placements at least this far apart in yaw (radians) or horizontally
// (metres) are distinct.
inline constexpr double kDistinctYaw = 0.17453292519943295;
inline constexpr double kDistinctOffset = 0.5;
// The judgement. A fit is poorly explained when less than kMinExplained
// of the cloud lies within the cloud's noise band of the scan (noise_band:
// kExplainedDistance for a clean take, wider for a noisy one), or when more
// than kMaxNearMiss lies just off it on surfaces of kMinMissArea or more
// (near_misses, `wide`), however much it explains: points far off the scan
// are mostly things the scan does not hold (a person who walked through,
// stray depth), while surfaces that nearly meet the scan's but not quite
// are what a wrong placement, or the scan of a like room, leaves. A fit
// whose best distinct rival explains within kRivalMargin of it is
// ambiguous, unless the rival leaves more than kRivalMargin more of the
// cloud off the scan while the fit meets the scan's furniture
// (rival_close).
inline constexpr double kMinExplained = 0.8;
inline constexpr double kWellExplained = 0.94;
// A fit explaining less than kWellExplained is where the search's score
// tells placements apart least (a partial view, a mover kept): up to
// kThoroughStarts of the close placements are then refined, not only the
// few that --candidates asks for.
inline constexpr std::uint64_t kThoroughStarts = 24;
inline constexpr double kMaxNearMiss = 0.01;
// Depth noise scatters the points of a surface placed right to either side
// of the scan's, some of them farther than kExplainedDistance (the far
// walls of a heavily compressed capture); a surface placed a little off
// lies off the scan as a whole. A point just off the scan is a near miss
// only when the mean of the cloud's points within kNoiseRadius of it lies
// off the scan as well.
inline constexpr double kNoiseRadius = 0.15;
// A capture made in the scanned room sees past the scan's walls, floor and
// ceiling only through an opening, and what it sees that the scan lacks is
// mostly a thing that moved: a person, a box. The cloud of another room,
// placed with the scanned room's floor and furniture in place, leaves its
// own ceiling above or below the scan's, or its walls past them. A fit
// explaining less than kWellExplained is poorly explained too when more
// than kMaxBeyond of the cloud lies more than kOffDistance outside the
// scan's extent, or when a level surface of the cloud of kMaxLevelArea or
// more lies farther than kOffDistance from every scan sample.
inline constexpr double kMaxBeyond = 0.01;
inline constexpr double kMaxLevelArea = 2.0;  // m²
// A level surface is sought in layers kLevelLayer thick, two at a time,
// over columns kLevelColumn square; a column counts when it holds at least
// kLevelMinPoints of the judged points there, so that stray depth scattered
// through the room makes no surface.
inline constexpr double kLevelLayer = 0.1;
inline constexpr double kLevelColumn = 0.2;
inline constexpr std::uint64_t kLevelMinPoints = 4;
inline constexpr double kRivalMargin = 0.0075;

// Whether a rival explaining `rival_explained` of the cloud and leaving
// `rival_off` of it farther than kOffDistance from every scan sample comes
// as close to a fit with these shares as the rule above asks; `unmet` is
// the fit's unmet_contents (m², not-a-number when not measured). Furniture
// moved since the scan leaves a right fit's pieces 10-30 cm off the scan's,
// near; a rival that explains as much within kExplainedDistance only by
// leaving more of the cloud where the scan has nothing near (a room turned
// half round, its furniture standing in the open) explains the cloud worse,
// and is no sign the fit is the wrong one. That holds only where the fit
// itself meets the scan's furniture: when kMaxUnmetContents or more of it
// stands where the cloud saw bare floor (another room with its furniture
// elsewhere), the furniture tells neither placement, and only the room's
// shell is left, which looks alike both ways.
bool rival_close(double explained, double off, double rival_explained, double rival_off, double unmet);
// Over seeded families of realistic captures (255 right placements, scans
// with one to three pieces of furniture moved 10-30 cm or left out) and of
// generated rooms with a person kept or walking (48), a right placement
// left at most 1.28 m² of the scan's contents where the cloud saw bare
// floor; a like room with its furniture mirrored left 3.8 m² or more
// wherever its half-turned rival came within kRivalMargin, and realistic
// captures against a scan of their own room furnished the other way round
// 2.2 m² or more, but where the scan's rounded edges joined its largest
// piece to the room's own surfaces (surface_areas), so that the piece was
// not counted. A fit leaving that much unmet is poorly explained
// however its rival stands: a room furnished otherwise that no placement
// nearly matches offers no rival, yet it is not the scanned room as it
// stood (furnished_otherwise).
inline constexpr double kMaxUnmetContents = 2.0;  // m²
// Whether a fit leaving `unmet` m² of the scan's contents where the cloud
// saw bare floor (unmet_contents) does so by the rule above; not when
// `unmet` was not measured.
bool furnished_otherwise(double unmet);
// Whether a fit with these shares (within the noise band, and the near
// misses on wide surfaces) is poorly explained by the rule above.
bool poorly_explained(double explained, double near_miss);
// Whether a fit explaining this share leaves too much of the cloud
// (`beyond`) outside the scan's extent, or too large a level surface
// (`level_area`, m²) off the scan, by the rule above; or, however much it
// explains, a level surface of kMaxLevelArea or more (`level_past`) above
// the scan's ceiling or below its floor within its footprint. A view
// through an opening shows the next room's floor beside the scan, never one
// above its ceiling: a cloud that holds one is of a taller room.
bool holds_what_scan_lacks(double explained, double beyond, double level_area, double level_past);

// Whether two poses are distinct by the limits above.
bool distinct(const icp::Pose4Dof& a, const icp::Pose4Dof& b);

// The share of `cloud`, placed by `pose`, that lies within
// kExplainedDistance of the scan samples' surface; with `off`, also the
// share farther than kOffDistance from every sample.
double explained_share(const std::vector<std::array<double, 3>>& cloud, const icp::NearestIndex& index,
                       const std::vector<bvh::OrientedPoint>& samples, const icp::Pose4Dof& pose,
                       workers::Pool& pool, double* off = nullptr);

// The share of `cloud`, placed by `pose`, that lies between
// kExplainedDistance of the scan samples' surface and kOffDistance of every
// sample while the mean of its surface within kNoiseRadius does too: the
// near misses once depth noise is averaged out (near_misses at
// kExplainedDistance, every surface counted). A point with no other point
// near it is judged alone.
double surface_near_miss(const std::vector<std::array<double, 3>>& cloud, const icp::NearestIndex& index,
                         const std::vector<bvh::OrientedPoint>& samples, const icp::Pose4Dof& pose,
                         workers::Pool& pool);

// The cloud's own depth noise. A depth camera's noise grows with the square
// of the distance and lossy video adds its own, so that the far walls of a
// take lie thick about the scan's surface: 5 cm holds nearly all of a clean
// take placed right, and as little as two thirds of a compressed one. The
// cloud says how thick its surfaces are: the median, over every
// kSpreadEvery-th point with kSpreadMinPoints or more within kNoiseRadius,
// of the thickness of the patch they make. A right placement puts nearly
// all of the cloud within kSpreadBands of that spread of the scan, however
// noisy; the band is kExplainedDistance at least and kMaxNoiseBand at most,
// so that no thickness makes a room half a wall off look right.
inline constexpr std::size_t kSpreadEvery = 8;
inline constexpr std::uint64_t kSpreadMinPoints = 10;
inline constexpr double kSpreadBands = 2.5;
inline constexpr double kMaxNoiseBand = 0.10;
// The median thickness (m) of the cloud's surfaces; 0 when no point has
// enough neighbours. It does not depend on the placement.
double depth_spread(const std::vector<std::array<double, 3>>& cloud, workers::Pool& pool);
// The band (m) a cloud of this spread is judged by.
double noise_band(double spread);
// A length in metres as the reports give a band: centimetres to a tenth,
// "5" rather than "5.0".
std::string cm_text(double metres);
// One placement of a cloud, and for each point the scan sample nearest it
// within kOffDistance. The passes that judge one placement ask the index
// of every point the same question at reaches no larger; they share these
// answers rather than each asking again.
class PlacedCloud {
public:
    PlacedCloud(const std::vector<std::array<double, 3>>& cloud, const icp::NearestIndex& index,
                const icp::Pose4Dof& pose, workers::Pool& pool);
    std::size_t size() const { return points_.size(); }
    const std::array<double, 3>& point(std::size_t i) const { return points_[i]; }
    // What index.nearest(point(i), reach, reach) answers, for any reach.
    std::optional<std::pair<std::uint64_t, double>> nearest(std::size_t i, double reach) const;
    const icp::NearestIndex& index() const { return *index_; }

private:
    static constexpr std::uint64_t kNone = ~std::uint64_t{0};
    const icp::NearestIndex* index_;
    std::vector<std::array<double, 3>> points_;
    std::vector<std::uint64_t> sample_;  // kNone: no sample within kOffDistance
    std::vector<double> distance_;
    std::vector<char> tied_;  // another sample lies exactly as near
};

// The share of `cloud`, placed by `pose`, that lies within `band` of the
// scan samples' surface (of a sample's tangent plane, the sample no farther
// than twice `band`).
double explained_within(const std::vector<std::array<double, 3>>& cloud, const icp::NearestIndex& index,
                        const std::vector<bvh::OrientedPoint>& samples, const icp::Pose4Dof& pose,
                        workers::Pool& pool, double band);
double explained_within(const PlacedCloud& placed, const std::vector<bvh::OrientedPoint>& samples,
                        workers::Pool& pool, double band);

// A surface of the cloud a little off the scan's is what a wrong placement
// or the scan of a like room leaves, and also what furniture moved since
// the scan leaves: the faces of a cabinet shifted 10-30 cm. A piece of
// furniture is a surface of a few square metres; a wall off the scan's, or
// a room placed a little off, is larger. Near misses count against a
// placement only on surfaces (grouped as open_surfaces groups its points)
// of kMinMissArea or more.
inline constexpr double kMinMissArea = 6.0;  // m²
// The near misses of `cloud` placed by `pose` (points farther than `band`
// from the scan's surface, within kOffDistance of a sample, whose surface
// lies off the scan too): their share of the cloud, the area (m²) of the
// largest surface they make, and the share of the cloud on surfaces of
// kMinMissArea or more.
struct NearMisses {
    double share = 0;
    double largest = 0;
    double wide = 0;
};
NearMisses near_misses(const std::vector<std::array<double, 3>>& cloud, const icp::NearestIndex& index,
                       const std::vector<bvh::OrientedPoint>& samples, const icp::Pose4Dof& pose,
                       workers::Pool& pool, double band);
NearMisses near_misses(const PlacedCloud& placed, const std::vector<bvh::OrientedPoint>& samples,
                       workers::Pool& pool, double band);

// The share of `cloud`, placed by `pose`, that lies more than kOffDistance
// outside `extent`.
double beyond_share(const std::vector<std::array<double, 3>>& cloud, const scan_extent::Extent& extent,
                    const icp::Pose4Dof& pose, workers::Pool& pool);

// The area (m²) of the largest level surface of `cloud`, placed by `pose`,
// that lies farther than kOffDistance from every scan sample: the most
// columns, kLevelColumn square, holding kLevelMinPoints or more such points
// within one pair of adjacent layers kLevelLayer thick.
double off_scan_level_area(const std::vector<std::array<double, 3>>& cloud, const icp::NearestIndex& index,
                           const icp::Pose4Dof& pose, workers::Pool& pool);
double off_scan_level_area(const PlacedCloud& placed, workers::Pool& pool);
// The same over the points more than kOffDistance above the scan's highest
// sample or below its lowest, and within kOffDistance of its footprint.
double level_area_past_floor_or_ceiling(const std::vector<std::array<double, 3>>& cloud,
                                        const icp::NearestIndex& index, const scan_extent::Extent& extent,
                                        const icp::Pose4Dof& pose, workers::Pool& pool);
double level_area_past_floor_or_ceiling(const PlacedCloud& placed, const scan_extent::Extent& extent,
                                        workers::Pool& pool);

// The last refinement of a chosen fit: a short one from it that keeps every
// correspondence, from 20 cm down to 5 cm, over up to 15,000 points; it
// stops once a step moves the fit less than a millimetre and a hundredth of
// a degree, far finer than the 5 cm its share is judged by.
inline constexpr icp::IcpParams kPolishParams{30, 0.2, 0.05, 1.0, 0.001, 0.01, 15000};
// The polished fit, when it explains more of `cloud` than `fit` does.
std::optional<icp::IcpResult> polish(const std::vector<std::array<double, 3>>& cloud,
                                     const std::vector<bvh::OrientedPoint>& samples, const icp::IcpResult& fit,
                                     const icp::NearestIndex& index, workers::Pool& pool);

// A yaw in radians brought into (−π, π], the same turn.
double wrap_yaw(double yaw);
// A yaw in radians as the degrees reports and the JSON show, in
// (−180, 180]: a turn a hair above −180 degrees, which would print as
// −180, is shown as 180.
double yaw_degrees(double yaw);

// A capture made in the scanned room sees the scan's walls, floor, ceiling
// and furniture, and what stands between them is what the scan lacks: a
// person, a box, small things that moved. Whole surfaces of the cloud
// standing where the scan's room is open (farther than kOffDistance from
// every scan sample, yet within the scan's extent) say that the scan is of
// another room, whose walls or furniture stand elsewhere, or that something
// large was brought in. They are found in cubes kOpenCell wide holding at
// least kLevelMinPoints such judged points; cubes that touch (across a face,
// an edge or a corner) make one surface, and a surface counts only from
// kOpenMinCubes cubes up, so that stray depth makes none.
inline constexpr double kOpenCell = 0.2;
inline constexpr std::uint64_t kOpenMinCubes = 6;
// A fit is said to hold what the scan lacks, however much it explains, when
// one such surface covers kMaxOpenArea or more: a wall 4 m long. Over the
// test families a person or a box kept in a right fit's cloud covered at
// most 2.2 m² (a person seen standing at five places along a walk, 8.6 m²);
// the walls of a smaller room inside a larger scan 36 m² and more.
inline constexpr double kMaxOpenArea = 10.0;  // m²
// The surfaces where the scan's room is open: the area of the largest (m²,
// a cube counting as kOpenCell²) and of all of them.
struct OpenSurfaces {
    double largest = 0;
    double total = 0;
};
OpenSurfaces open_surfaces(const std::vector<std::array<double, 3>>& cloud, const icp::NearestIndex& index,
                           const scan_extent::Extent& extent, const icp::Pose4Dof& pose, workers::Pool& pool);
OpenSurfaces open_surfaces(const PlacedCloud& placed, const scan_extent::Extent& extent, workers::Pool& pool);

// Whether a fit whose largest surface where the scan's room is open covers
// `largest` m² holds a whole surface the scan lacks, by the rule above.
bool stands_in_the_open(double largest);

// What a placement is judged against: the refinement's even sample of the
// cloud, the judgement's, and the scan's samples with their index.
struct Judge {
    const std::vector<std::array<double, 3>>& thinned;
    const std::vector<std::array<double, 3>>& judged;
    const std::vector<bvh::OrientedPoint>& samples;
    const icp::NearestIndex& index;
};

// A refined placement weighed over the judged sample; `score` is its start's
// share on the search's lattice (not-a-number when it has none).
Rival weigh(const Judge& judge, const icp::IcpResult& fit, double score, workers::Pool& pool);

// Refines `start` as the chosen fit is: the refinement, then its polish.
std::optional<icp::IcpResult> refine_and_polish(const Judge& judge, const icp::Pose4Dof& start, workers::Pool& pool);

// The search of the chosen reading, where the rival's starts come from.
struct RivalSearch {
    const placement::Search& search;
    const std::vector<std::array<double, 3>>& points;  // the search's sample of the reading
    const std::vector<double>& heights;
};

// The search's best placements distinct from `around`, best first, each
// distinct from those before it: the best of every yaw that reaches the
// search's quick floor, or, `wide`, kCloseRival of it.
std::vector<placement::Placement> rival_starts(const RivalSearch& search, const icp::Pose4Dof& around, bool wide,
                                               workers::Pool& pool);

// A refinement that slides back to the placement it is a rival of is that
// placement again: the next distinct start is refined instead, this many
// starts at most.
inline constexpr std::size_t kRivalTries = 3;

// The best placement of the search distinct from `around` that stays
// distinct once refined (and polished), weighed; none when every start
// tried slides back. `alongside` runs on a thread of its own while the
// first start is refined.
std::optional<Rival> find_rival(const RivalSearch& search, const Judge& judge, const icp::Pose4Dof& around,
                                workers::Pool& pool, const std::function<void()>& alongside = {});

// A refinement of the first round: its result, its start's share on the
// search's lattice, and its share of the refinement's sample.
struct FirstRefinement {
    icp::IcpResult fit;
    double score = 0;
    double share = 0;
};

// The rival of the placement `chosen`: of the refined placements distinct
// from it, the one that explains most of the judged sample. Those of `fits`
// (weighed already; `skip` is the chosen one's place there, passed over)
// come first, then those of `first_round`, which are weighed here only when
// their share comes within kShareSlack of the best so far. Of equal shares
// the first wins. None when no refined placement is distinct.
std::optional<Rival> choose_rival(const Judge& judge, const icp::Pose4Dof& chosen, const std::vector<Rival>& fits,
                                  std::size_t skip, const std::vector<FirstRefinement>& first_round,
                                  workers::Pool& pool);

// The refined placements weighed by a share of a smaller sample are weighed
// over the judged sample only when that share comes within this of the
// best rival's: sampling moves a share by a few tenths of a percent.
inline constexpr double kShareSlack = 0.02;

// Which directions a placement leaves free. The explained points (within
// kExplainedDistance of the scan) and the normals of the scan where they
// lie make a point-to-plane system of the four degrees of freedom (yaw,
// weighed in metres at the points' RMS radius, and the three translations);
// each of its eigenvalues, divided by the number of points, is the share of
// the surface the cloud saw that faces that direction. A direction little
// surface faces is not fixed by the cloud: along a corridor with no end wall
// in sight, across a patch of floor and ceiling, along a strip of wall, and
// any placement slid that way explains the cloud as well.
struct FreeDirection {
    bool yaw = false;         // a turn about the vertical, rather than a slide
    std::array<double, 3> direction{};  // a slide's unit direction in the scan's frame (x, y, z)
    bool along_walls = false;  // a horizontal slide along the walls the cloud saw
    double share = 0;         // the share of the surface facing it
};
struct Fixing {
    std::array<double, 4> shares{};  // of every direction, least first
    double least = std::numeric_limits<double>::quiet_NaN();  // shares[0]; not-a-number when not measured
    std::uint64_t points = 0;        // explained points the system holds
    std::vector<FreeDirection> free;
    // The same system over the explained points that meet the room's own
    // surfaces (the scan's walls, floor and ceiling: surfaces of
    // kMinRoomSurface or more), its shares still of every explained point;
    // not-a-number when not measured.
    double room_least = std::numeric_limits<double>::quiet_NaN();
    // When no direction is free: the slide along which what stands in the
    // room holds the placement off the room's own surfaces (see
    // kRoomSlideSteps); its share is the room's. Empty, or that one
    // direction.
    std::vector<FreeDirection> held_by_contents;
    // The slide along it (m) that brings the room's surfaces onto the
    // cloud's, and their share there; not-a-number when none.
    double room_slide = std::numeric_limits<double>::quiet_NaN();
    double room_slid_share = std::numeric_limits<double>::quiet_NaN();
};
// A direction faced by less than this share of the seen surface is free.
// Over seeded families of clouds with depth noise at their true placement
// (100 of each), whole rooms put at least 10% on their least fixed
// direction, views of a corner 14%, corridor sections holding an end wall
// 16%; corridor sections and walks without end walls, strips along a wall
// and patches of floor and ceiling less than 0.01%.
inline constexpr double kMinFixedShare = 0.015;
// Furniture moves between a scan and a capture, and a placement that only
// furniture holds in a direction follows it there: a room longer than the
// depth camera reaches, whose end walls the cloud saw little of, with its
// furniture shifted since the scan, is placed as far off as the furniture
// moved, and the end walls it saw are left that far off the scan's. When
// the room's own surfaces face the least fixed direction with less than
// kMinRoomFixedShare of the seen surface, slides along it are tried, in
// steps of kExplainedDistance either way, kRoomSlideSteps of them (half a
// metre): the direction is held off the room's walls by its contents when
// the slide that brings most brings kRoomSlideGain times as much of the
// surface onto the room's surfaces, and kMinRoomFixedShare more (each
// weighed over an even sample of kRoomSlidePoints of the cloud). A slide
// beyond a wall lays the cloud's floor and ceiling next to it on the
// wall's plane, within kExplainedDistance, and so brings a right
// placement's share up as well: only a share below kMinRoomFixedShare is
// looked into. A right placement puts the cloud's walls
// on the scan's, and no slide adds to them; a cloud that never saw the
// room's walls that way is held by its furniture alone, and nothing says
// the furniture moved. Over seeded families of realistic captures
// (furniture moved and missing in the scan), right placements put 1.1% or
// more of the surface on the room's own surfaces in every direction;
// placements slid 24-28 cm along a room with its furniture 0.15% or less,
// and 1.4-1.7% slid back.
inline constexpr double kMinRoomFixedShare = 0.003;
inline constexpr int kRoomSlideSteps = 10;
inline constexpr std::size_t kRoomSlidePoints = 20000;
inline constexpr double kRoomSlideGain = 2.0;
// A horizontal slide is along the walls the cloud saw when at least this
// share of the explained points lie on walls (surfaces facing within 17
// degrees of the horizontal): nothing faces the slide, so they stand
// parallel to it.
inline constexpr double kWallShare = 0.1;

// The scan's own surfaces by size. Furniture shows faces of a few square
// metres (the largest near-miss surface of a right placement with furniture
// moved since the scan covered 3.44 m²); the walls, floor and ceiling of a
// room are larger. The scan's samples make one surface where they face
// within kSameFacing of one way, in cubes kOpenCell wide that touch, on
// planes no farther than kSurfaceGap apart across that facing.
inline constexpr double kMinRoomSurface = 6.0;  // m²
inline constexpr double kSameFacing = 0.87;      // cos 30°, either way round
inline constexpr double kSurfaceGap = 0.1;
// The area (m²) of the surface every sample lies on, in sample order.
std::vector<double> surface_areas(const std::vector<bvh::OrientedPoint>& samples);

// The scan's contents (samples on surfaces smaller than kMinRoomSurface)
// standing where `cloud`, placed by `pose`, saw the scan's floor (points
// within kOffDistance of its lowest sample, in the same kOpenCell column)
// yet holds no point within kOffDistance of them: m², a cube kOpenCell wide
// holding kLevelMinPoints or more such samples counting as kOpenCell². A
// capture made in the scanned room sees its furniture where the scan has
// it, or, where it was moved since, within a few tens of centimetres; the
// capture of another room saw bare floor there. `areas` is surface_areas
// of `samples`.
double unmet_contents(const std::vector<std::array<double, 3>>& cloud, const std::vector<bvh::OrientedPoint>& samples,
                      const std::vector<double>& areas, const scan_extent::Extent& extent, const icp::Pose4Dof& pose);

// The directions `cloud`, placed by `pose`, fixes and leaves free; with
// `areas` (surface_areas of `samples`), also those only the room's contents
// hold.
Fixing fixing(const std::vector<std::array<double, 3>>& cloud, const icp::NearestIndex& index,
              const std::vector<bvh::OrientedPoint>& samples, const icp::Pose4Dof& pose, workers::Pool& pool,
              const std::vector<double>* areas = nullptr);
// The same with `placed`, `cloud` placed by `pose`.
Fixing fixing(const std::vector<std::array<double, 3>>& cloud, const PlacedCloud& placed,
              const std::vector<bvh::OrientedPoint>& samples, const icp::Pose4Dof& pose, workers::Pool& pool,
              const std::vector<double>* areas = nullptr);
// "along the horizontal direction [+0.60 +0.00 -0.80] of the scan (along the
// walls it saw, as along a corridor)", "in any horizontal direction or in
// yaw (turned about the vertical)": the free directions in words; empty when
// none is.
std::string free_directions_text(const Fixing& f);
// The same words for the directions only the room's contents hold.
std::string held_directions_text(const Fixing& f);

}  // namespace align
